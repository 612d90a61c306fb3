// The notification queue relay: drains the engine's queue file and shows each alert.
#include <chrono>
#include <optional>
#include <string>

#include "alerts/queue_relay.h"
#include "app/app_delegate.h"

namespace vonel {

namespace {

// Answers of alerts in flight that quitting waits for, at most.
constexpr double kQuitAnswerWaitSeconds = 2.0;

// An empty subtitle is left out, the body is always set, and the default sound goes with it.
platform::NotificationContent notificationContentFor(const alerts::Alert& alert) {
  platform::NotificationContent content;
  content.title = alert.title;
  if (!alert.subtitle.empty()) content.subtitle = alert.subtitle;
  content.body = alert.body;
  content.defaultSound = true;
  return content;
}

double secondsOf(std::chrono::system_clock::time_point when) {
  return std::chrono::duration<double>(when.time_since_epoch()).count();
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
          notificationContentFor(alert),
          [self, ticket](std::optional<platform::PostingError> error) {
            // The answer may come on another thread; the relay lives on the main thread.
            self->platform_.mainQueue().async([self, ticket, error] {
              alerts::QueueRelay& relay = *self->notifyRelay;
              const double now = secondsOf(self->platform_.clock().now());
              if (error) {
                if (error->failure == platform::PostingFailure::Refused)
                  self->logNotificationFailure(error->text);
                relay.failed(ticket, *error, now);
              } else {
                relay.delivered(ticket, now);
              }
            });
          });
    };
    outlets.banner = [weakSelf](const alerts::Alert& newest, std::size_t count,
                                std::uint64_t ticket) {
      auto self = weakSelf.lock();
      if (!self) return;
      // A banner never stands for more alerts than it says.
      std::string body = newest.body;
      if (count > 1) body += (body.empty() ? "" : "\n") + alerts::moreAlertsLine(count - 1);
      // Every banner is on record with its count: what reached the trader adds up.
      self->log("notify queue: a banner shows " + std::to_string(count) +
                (count == 1 ? " alert" : " alerts"));
      self->showDesktopBanner(newest.title, newest.subtitle, body, [weakSelf, ticket] {
        if (auto owner = weakSelf.lock())
          owner->notifyRelay->delivered(ticket, secondsOf(owner->platform_.clock().now()));
      });
    };
    outlets.log = [weakSelf](const std::string& line) {
      if (auto self = weakSelf.lock()) self->log(line);
    };
    notifyRelay = std::make_shared<alerts::QueueRelay>(std::move(outlets));
  }
  notifyRelay->tick(resolveDataDir(), secondsOf(platform_.clock().now()));
}

void AppDelegate::finishNotifyQueue() {
  if (!notifyRelay) return;
  notifyRelay->stop();
  const std::shared_ptr<alerts::QueueRelay> relay = notifyRelay;
  platform_.mainQueue().runUntil([relay] { return relay->awaitingAnswers() == 0; },
                                 kQuitAnswerWaitSeconds);
}

}  // namespace vonel
