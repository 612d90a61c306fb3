// The engine record as the next run reads it, in a runtime folder of the test's own: only a dead
// run's record is acted on, and only processes whose environment carries its token are stopped.
#include "platform/gtk/recorded_trees.h"

#include <glib.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

#include "platform/posix/engine_record.h"
#include "tests/gtk/main_loop.h"
#include "tests/support/sleeper.h"

namespace vonel::platform::gtk {
namespace {

// The stop gives SIGKILL at 2 s and gives up at 3 s.
constexpr guint kLoopSeconds = 10;

class RecordedTrees : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/vonel-records-XXXXXX";
    runtime_ = ::mkdtemp(pattern);
    ::setenv("XDG_RUNTIME_DIR", runtime_.c_str(), 1);
    folder_ = runtime_ + "/vonel-engine";
    ASSERT_EQ(::mkdir(folder_.c_str(), 0700), 0);
  }
  void TearDown() override { std::filesystem::remove_all(runtime_); }

  // A record as a run that is gone now would have left it.
  std::string writeDeadRunsRecord(const std::string& suffix, const std::string& text) {
    const pid_t gone = ::fork();
    if (gone == 0) ::_exit(0);
    ::waitpid(gone, nullptr, 0);
    const std::string name = std::to_string(gone) + "-1-" + std::to_string(gone) + suffix;
    std::ofstream(folder_ + "/" + name) << text;
    ::chmod((folder_ + "/" + name).c_str(), 0600);
    return name;
  }

  bool recordExists(const std::string& name) const {
    return std::filesystem::exists(folder_ + "/" + name);
  }

  std::optional<LeftoverStop> stopLeftovers() {
    std::optional<LeftoverStop> found;
    stopLeftoverTrees([&](const LeftoverStop& stop) { found = stop; });
    EXPECT_TRUE(iterateUntil([&] { return found.has_value(); }, kLoopSeconds));
    return found;
  }

  std::string runtime_;
  std::string folder_;
};

std::string tokenEntry(const std::string& token) {
  return "VONEL_ENGINE_TOKEN=" + token;
}

TEST_F(RecordedTrees, OnlyTheTokenOfADeadRunsRecordStopsProcesses) {
  const std::string token = makeEngineToken();
  struct Case {
    const char* name;
    std::string suffix;
    std::string text;  // with namesPid, the engine's pid instead
    bool namesPid;
    bool stopped;
  };
  const Case cases[] = {
      {"a dead run's token", ".token", token + "\n", false, true},
      {"another token", ".token", makeEngineToken() + "\n", false, false},
      {"not a token", ".token", "../../" + token + "\n", false, false},
      // The older form named pids, not a token: nothing is signalled from it.
      {"an older record naming the pid", ".pids", "", true, false},
  };
  for (const auto& c : cases) {
    testing::Sleeper engine({tokenEntry(token)});
    const std::string record =
        writeDeadRunsRecord(c.suffix, c.namesPid ? std::to_string(engine.pid()) + "\n" : c.text);
    engine.pid();

    const auto found = stopLeftovers();
    ASSERT_TRUE(found) << c.name;
    EXPECT_EQ(found->stopped, c.stopped ? 1u : 0u) << c.name;
    EXPECT_EQ(found->recordProblem, "") << c.name;
    EXPECT_EQ(engine.killed(), c.stopped) << c.name;
    EXPECT_FALSE(recordExists(record)) << c.name << ": a dead run's record goes";
  }
}

TEST_F(RecordedTrees, ALiveRunsRecordIsLeftToThatRun) {
  const std::string token = makeEngineToken();
  testing::Sleeper engine({tokenEntry(token)});
  engine.pid();
  // This process is the live run that wrote it.
  const std::string record = recordEngineStart(token, engine.pid());
  ASSERT_NE(record, "");

  const auto found = stopLeftovers();
  ASSERT_TRUE(found);
  EXPECT_EQ(found->stopped, 0u);
  EXPECT_FALSE(engine.killed());
  EXPECT_TRUE(recordExists(record));

  removeEngineRecord(record);
  EXPECT_FALSE(recordExists(record));
}

TEST_F(RecordedTrees, AFolderOthersCouldWriteIsNotReadAtAll) {
  const std::string token = makeEngineToken();
  testing::Sleeper engine({tokenEntry(token)});
  const std::string record = writeDeadRunsRecord(".token", token + "\n");
  engine.pid();
  ASSERT_EQ(::chmod(folder_.c_str(), 0777), 0);

  const auto found = stopLeftovers();
  ASSERT_TRUE(found);
  EXPECT_EQ(found->stopped, 0u);
  EXPECT_NE(found->recordProblem, "");
  EXPECT_FALSE(engine.killed());
  EXPECT_TRUE(recordExists(record));
  EXPECT_EQ(recordEngineStart(token, 1), "") << "nothing is written there either";
}

TEST_F(RecordedTrees, AProcessThatIgnoresTermIsKilled) {
  const std::string token = makeEngineToken();
  testing::Sleeper stubborn({tokenEntry(token)}, /*ignoreTerm=*/true);
  testing::Sleeper other({tokenEntry(makeEngineToken())});
  stubborn.pid();
  other.pid();

  std::optional<size_t> stopped;
  const gint64 began = g_get_monotonic_time();
  stopTokenProcesses(token, [&](size_t count) { stopped = count; });
  ASSERT_TRUE(iterateUntil([&] { return stopped.has_value(); }, kLoopSeconds));
  EXPECT_EQ(*stopped, 1u);
  EXPECT_TRUE(stubborn.killed());
  EXPECT_GE(g_get_monotonic_time() - began, 1900 * 1000) << "SIGKILL comes at 2 s, not before";
  EXPECT_FALSE(other.killed());
}

}  // namespace
}  // namespace vonel::platform::gtk
