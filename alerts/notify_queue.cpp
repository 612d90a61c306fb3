// The notification queue relay: drains the engine's queue file and shows each alert.
#include <cstdlib>
#include <optional>
#include <string>
#include <utility>

#include "alerts/queue_relay.h"
#include "app/app_delegate.h"

namespace vonel {

namespace {

// Answers of alerts in flight that quitting waits for, at most.
constexpr double kQuitAnswerWaitSeconds = 2.0;
// How often the queue is read where no watch reports its changes, and while work is pending.
constexpr double kQueuePollIntervalSeconds = 0.35;
// With a watch, a tick this seldom still finds what a missed change left (a directory replaced
// while watched, a file system that reports nothing). The variable sets it for tests.
constexpr double kQueueSafetyTickSeconds = 5.0;
constexpr const char* kSafetyTickVariable = "VONEL_QUEUE_SAFETY_TICK_SECONDS";

double queueSafetyTickSeconds() {
  const char* value = std::getenv(kSafetyTickVariable);
  if (!value || !*value) return kQueueSafetyTickSeconds;
  char* end = nullptr;
  const double seconds = std::strtod(value, &end);
  return (*end == '\0' && seconds > 0) ? seconds : kQueueSafetyTickSeconds;
}

// An empty subtitle is left out, the body is always set, and the default sound goes with it.
platform::NotificationContent notificationContentFor(const alerts::Alert& alert) {
  platform::NotificationContent content;
  content.title = alert.title;
  if (!alert.subtitle.empty()) content.subtitle = alert.subtitle;
  content.body = alert.body;
  content.defaultSound = true;
  return content;
}

}  // namespace

void AppDelegate::pollNotifyQueue() {
  if (!notifyRelay) {
    const std::weak_ptr<AppDelegate> weakSelf = weak_from_this();
    alerts::RelayOutlets outlets;
    outlets.route = [weakSelf](double now) {
      auto self = weakSelf.lock();
      return self ? self->notifyRoute.at(now) : alerts::Route::Hold;
    };
    outlets.post = [weakSelf](const alerts::Alert& alert, std::uint64_t ticket) {
      auto self = weakSelf.lock();
      if (!self) return;
      self->platform_.notificationCenter().add(
          notificationContentFor(alert), [self, ticket](platform::PostingAnswer answer) {
            // The answer may come on another thread; the relay lives on the main thread.
            self->platform_.mainQueue().async([self, ticket, answer = std::move(answer)] {
              alerts::QueueRelay& relay = *self->notifyRelay;
              const double now = self->platform_.clock().monotonicSeconds();
              if (const auto& error = answer.error) {
                if (error->failure == platform::PostingFailure::Refused)
                  self->logNotificationFailure(error->text);
                relay.failed(ticket, *error, now);
              } else {
                relay.delivered(ticket, now, answer.unexpectedReply);
              }
            });
          });
    };
    outlets.banner = [weakSelf](const alerts::Alert& newest, std::size_t count,
                                std::uint64_t ticket) {
      auto self = weakSelf.lock();
      if (!self) return;
      // The banner adds the count line, and the alerts of a banner it replaces.
      self->showDesktopBanner(
          newest.title, newest.subtitle, newest.body,
          [weakSelf, ticket] {
            if (auto owner = weakSelf.lock())
              owner->notifyRelay->delivered(ticket, owner->platform_.clock().monotonicSeconds());
          },
          count);
    };
    outlets.makeRoom = [weakSelf](std::size_t count, double seconds) -> std::size_t {
      auto self = weakSelf.lock();
      return self ? self->platform_.notificationCenter().closeOldest(count, seconds) : 0;
    };
    outlets.log = [weakSelf](const std::string& line) {
      if (auto self = weakSelf.lock()) self->log(line);
    };
    notifyRelay = std::make_shared<alerts::QueueRelay>(std::move(outlets));
  }
  notifyRelay->tick(resolveDataDir(), platform_.clock().monotonicSeconds());
  scheduleNextDrain();
}

void AppDelegate::watchNotifyQueue() {
  const std::weak_ptr<AppDelegate> weakSelf = weak_from_this();
  const std::string directory = resolveDataDir();
  notifyWatch = platform_.directoryWatcher().watch(
      directory, [weakSelf](const std::string& name, platform::FileChange change) {
        if (auto self = weakSelf.lock()) self->notifyQueueChanged(name, change);
      });
  if (notifyWatch && notifyWatch->polling()) notifyWatch.reset();
  if (!notifyWatch)
    log("notify queue: no change notification for " + directory +
        "; the queue is read every 0.35 s");
  const double interval = notifyWatch ? queueSafetyTickSeconds() : kQueuePollIntervalSeconds;
  notifyTimer = platform_.mainQueue().scheduleRepeating(interval, [weakSelf] {
    if (auto self = weakSelf.lock()) self->pollNotifyQueue();
  });
  // What waited before the watch began reports no change: the first drain comes as the first
  // tick would.
  if (notifyWatch)
    notifyNextDrain = platform_.mainQueue().asyncAfter(kQueuePollIntervalSeconds, [weakSelf] {
      if (auto self = weakSelf.lock()) self->pollNotifyQueue();
    });
}

void AppDelegate::notifyQueueChanged(const std::string& name, platform::FileChange change) {
  // The relay's own records rename claimed files; only the queue arriving under its name is news.
  if (!alerts::isQueueFileName(name)) return;
  if (change == platform::FileChange::Arrived && name != alerts::kQueueFileName) return;
  // Changes reported together make one drain.
  if (std::exchange(notifyDrainQueued, true)) return;
  const std::weak_ptr<AppDelegate> weakSelf = weak_from_this();
  platform_.mainQueue().async([weakSelf] {
    auto self = weakSelf.lock();
    if (!self) return;
    self->notifyDrainQueued = false;
    self->pollNotifyQueue();
  });
}

// With a watch, the queue is read again soon only while work is pending; otherwise a change in
// the directory or the safety tick wakes the relay.
void AppDelegate::scheduleNextDrain() {
  if (!notifyWatch) return;  // the timer reads it every tick
  if (notifyNextDrain) notifyNextDrain->cancel();
  notifyNextDrain.reset();
  if (!notifyRelay->workPending()) return;
  const std::weak_ptr<AppDelegate> weakSelf = weak_from_this();
  notifyNextDrain = platform_.mainQueue().asyncAfter(kQueuePollIntervalSeconds, [weakSelf] {
    if (auto self = weakSelf.lock()) self->pollNotifyQueue();
  });
}

void AppDelegate::finishNotifyQueue() {
  if (!notifyRelay) return;
  notifyRelay->stop();
  const std::shared_ptr<alerts::QueueRelay> relay = notifyRelay;
  platform_.mainQueue().runUntil([relay] { return relay->awaitingAnswers() == 0; },
                                 kQuitAnswerWaitSeconds);
}

}  // namespace vonel
