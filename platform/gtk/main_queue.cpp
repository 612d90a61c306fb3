/*
 * Runs work as sources on GLib's default main context: at once, after a delay or repeatedly.
 * Delayed and repeating work is tied to an object holding the source's handle, through which it is
 * stopped. A blocking wait drives the same context itself, so other queued work goes on running
 * meanwhile.
 */
#include "platform/gtk/main_queue.h"

#include <glib.h>

#include <cmath>

#include "platform/gtk/c_callback.h"
#include "platform/gtk/gobject_ptr.h"

namespace vonel::platform::gtk {

namespace {

guint toMilliseconds(double seconds) {
  // A negative delay counts as zero, which keeps the unsigned result from wrapping; 0.0015 s
  // rounds to 2 ms.
  return static_cast<guint>(std::lround(std::max(0.0, seconds) * 1000.0));
}

class GtkWorkItem : public WorkItem {
 public:
  explicit GtkWorkItem(std::function<void()> work) : work_(std::move(work)) {}
  void cancel() override {
    cancelled_ = true;
    source_.remove();
  }

  // The source keeps the item alive until it has run or is removed.
  void schedule(guint milliseconds, const std::shared_ptr<GtkWorkItem>& self) {
    source_ = SourceHandle(
        addSource(SourceTime::afterMilliseconds(milliseconds), [self] { self->fire(); }));
  }

 private:
  void fire() {
    // The source ends after this one run, so the handle lets go of it and a later cancel has
    // nothing to remove.
    source_.forget();
    if (!cancelled_ && work_) {
      // Moved out first, so the work can run only once and its captures are freed when this
      // returns.
      auto work = std::move(work_);
      work();
    }
  }
  std::function<void()> work_;
  bool cancelled_ = false;
  SourceHandle source_;
};

class GtkRepeatingTimer : public RepeatingTimer {
 public:
  GtkRepeatingTimer(guint milliseconds, std::function<void()> tick) : tick_(std::move(tick)) {
    // The callback borrows the timer and returns true to keep repeating; ticks stop when the last
    // owner drops the timer.
    source_ = SourceHandle(addSource(SourceTime::afterMilliseconds(milliseconds), [this] {
      tick_();
      return true;
    }));
  }

 private:
  std::function<void()> tick_;
  SourceHandle source_;  // removed before tick_ is destroyed
};

// A time-out source that only wakes an iteration of the main context; destroyed on scope exit.
class WakeUp {
 public:
  explicit WakeUp(guint milliseconds) : source_(g_timeout_source_new(milliseconds)) {
    g_source_set_callback(
        source_, [](gpointer) { return G_SOURCE_REMOVE; }, nullptr, nullptr);
    g_source_attach(source_, nullptr);
  }
  WakeUp(const WakeUp&) = delete;
  WakeUp& operator=(const WakeUp&) = delete;
  ~WakeUp() {
    g_source_destroy(source_);
    g_source_unref(source_);
  }

 private:
  GSource* source_;
};

}  // namespace

void GtkMainQueue::async(std::function<void()> work) {
  // g_idle_add is thread-safe and always runs on a later turn of the default main context.
  addSource(SourceTime::idle(G_PRIORITY_DEFAULT), std::move(work));
}

// Dropping the returned item does not cancel the work, since the pending source shares ownership;
// only cancel() does.
std::shared_ptr<WorkItem> GtkMainQueue::asyncAfter(double delaySeconds,
                                                   std::function<void()> work) {
  auto item = std::make_shared<GtkWorkItem>(std::move(work));
  item->schedule(toMilliseconds(delaySeconds), item);
  return item;
}

std::shared_ptr<RepeatingTimer> GtkMainQueue::scheduleRepeating(double intervalSeconds,
                                                                std::function<void()> tick) {
  return std::make_shared<GtkRepeatingTimer>(toMilliseconds(intervalSeconds), std::move(tick));
}

}  // namespace vonel::platform::gtk

namespace vonel::platform::gtk {

void GtkMainQueue::runUntil(const std::function<bool()>& done, double timeoutSeconds) {
  const gint64 deadline = g_get_monotonic_time() + static_cast<gint64>(timeoutSeconds * 1e6);
  while (!done()) {
    const gint64 left = deadline - g_get_monotonic_time();
    if (left <= 0) return;
    // Rounded up so the wake-up does not come before the deadline: 400 µs left gives 1 ms, not 0.
    // Without it the blocking iteration below could sleep past the deadline when no other source
    // is ready.
    const WakeUp wakeUp(static_cast<guint>(left / 1000 + 1));
    g_main_context_iteration(nullptr, TRUE);
  }
}

}  // namespace vonel::platform::gtk
