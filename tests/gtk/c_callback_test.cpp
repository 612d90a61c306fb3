#include "platform/gtk/c_callback.h"

#include <gio/gio.h>

#include <gtest/gtest.h>

#include <memory>

#include "platform/gtk/gobject_ptr.h"
#include "tests/gtk/main_loop.h"

namespace vonel::platform::gtk {
namespace {

// How long a test waits for the main loop to bring what it expects.
constexpr guint kLoopSeconds = 5;

// What became of the copies of one callable: how often it ran, how many of its copies that own
// the count were destroyed. Moved-from copies own nothing, so "destroyed once" is one free.
struct Record {
  int runs = 0;
  int destroyed = 0;
};

class Tracked {
 public:
  explicit Tracked(std::shared_ptr<Record> record, int runsWanted = 1)
      : record_(std::move(record)), runsWanted_(runsWanted) {}
  Tracked(Tracked&& other) noexcept
      : record_(std::move(other.record_)), runsWanted_(other.runsWanted_) {}
  Tracked(const Tracked&) = delete;
  ~Tracked() {
    if (record_) ++record_->destroyed;
  }

  void runOnce() { ++record_->runs; }
  bool runAgain() { return ++record_->runs < runsWanted_; }

 private:
  std::shared_ptr<Record> record_;
  int runsWanted_;
};

// Runs what is ready now, a bounded number of times: a source that never ends cannot hang it.
void runReady() {
  for (int i = 0; i < 100 && g_main_context_iteration(nullptr, FALSE); ++i) {
  }
}

TEST(AddSource, TheCallableRunsAsItsResultSaysAndIsFreedOnceWithTheSource) {
  struct Case {
    const char* name;
    SourceTime when;
    bool repeating;
  };
  const Case cases[] = {
      {"idle, once", SourceTime::idle(), false},
      {"after milliseconds, once", SourceTime::afterMilliseconds(1), false},
      {"idle, until it returns false", SourceTime::idle(), true},
      {"after milliseconds, until it returns false", SourceTime::afterMilliseconds(1), true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto record = std::make_shared<Record>();
    if (c.repeating)
      addSource(c.when, [t = Tracked(record, 3)]() mutable { return t.runAgain(); });
    else
      addSource(c.when, [t = Tracked(record)]() mutable { t.runOnce(); });
    iterateUntil([&] { return record->destroyed > 0; }, kLoopSeconds);
    runReady();  // a source that wrongly stayed would run again now
    EXPECT_EQ(record->runs, c.repeating ? 3 : 1);
    EXPECT_EQ(record->destroyed, 1);
  }
}

TEST(AddSource, ASourceRemovedBeforeItRunsFreesItsCallableOnceAndNeverRunsIt) {
  struct Case {
    const char* name;
    SourceTime when;
  };
  for (const Case c :
       {Case{"idle", SourceTime::idle()}, Case{"after seconds", SourceTime::afterSeconds(60)}}) {
    SCOPED_TRACE(c.name);
    auto record = std::make_shared<Record>();
    {
      SourceHandle handle(addSource(c.when, [t = Tracked(record)]() mutable { t.runOnce(); }));
      EXPECT_TRUE(handle.active());
      EXPECT_EQ(record->destroyed, 0) << "the source holds its copy";
    }  // the handle's end removes the source
    runReady();
    EXPECT_EQ(record->runs, 0);
    EXPECT_EQ(record->destroyed, 1);
  }
}

// A boxed value lives as long as its signal handler: freed once when the handler goes, whether
// it is disconnected or its object finalised.
struct Boxed {
  Tracked tracked;
  static void onNotify(Boxed& self, GObject*, GParamSpec*) { self.tracked.runOnce(); }
};

TEST(ConnectBoxed, TheHandlerOwnsItsValueUntilItIsDisconnectedOrItsObjectGoes) {
  for (const bool disconnect : {true, false}) {
    SCOPED_TRACE(disconnect ? "disconnected" : "object finalised");
    auto record = std::make_shared<Record>();
    auto object = GObjectPtr<GObject>::adopt(G_OBJECT(g_simple_action_new("a", nullptr)));
    const gulong handler =
        connectBoxed<&Boxed::onNotify>(object.get(), "notify::enabled", Boxed{Tracked(record)});
    g_simple_action_set_enabled(G_SIMPLE_ACTION(object.get()), FALSE);
    EXPECT_EQ(record->runs, 1);
    EXPECT_EQ(record->destroyed, 0);
    if (disconnect) g_signal_handler_disconnect(object.get(), handler);
    object.reset();
    EXPECT_EQ(record->destroyed, 1);
  }
}

}  // namespace
}  // namespace vonel::platform::gtk
