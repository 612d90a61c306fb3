// System notifications: authorisation, activation on click, and the queue's watch.
#include <memory>
#include <optional>
#include <string>

#include "alerts/queue_relay.h"
#include "app/app_delegate.h"

namespace vonel {

namespace {

constexpr const char* kAuthorizationLogPrefix = "UNUserNotificationCenter auth granted=";
constexpr const char* kPostingFailureLogPrefix = "UNUserNotificationCenter add failed err=";

std::string authorizationLogLine(bool granted, const std::optional<std::string>& error) {
  return std::string(kAuthorizationLogPrefix) + (granted ? "true" : "false") +
         " err=" + (error ? *error : std::string("none"));
}

}  // namespace

void AppDelegate::setupNativeNotifications() {
  platform::NotificationCenter& center = platform_.notificationCenter();
  const std::weak_ptr<AppDelegate> weakSelf = weak_from_this();

  // A click on one of our notifications brings the shell to the front.
  center.setActivationHandler([weakSelf](const platform::UserActivation& click) {
    auto self = weakSelf.lock();
    if (self && self->window) self->window->present(click);
  });

  // Answers again whenever a notification service appears or leaves, for the whole run, so it
  // must not keep the application object alive.
  // One of our notifications closed: a service at its limit has room for the next.
  center.setClosedHandler([weakSelf] {
    auto self = weakSelf.lock();
    if (self && self->notifyRelay)
      self->notifyRelay->roomMade(self->platform_.clock().monotonicSeconds());
  });

  // Alerts wait for the first answer rather than fall to the banner of the first moments.
  notifyRoute.start(platform_.clock().monotonicSeconds());
  center.watchAvailability([weakSelf](bool granted, std::optional<std::string> error) {
    auto self = weakSelf.lock();
    if (!self) return;
    self->notifyRoute.answered(granted, self->platform_.clock().monotonicSeconds());
    self->log(authorizationLogLine(granted, error));
  });

  watchNotifyQueue();
}

void AppDelegate::logNotificationFailure(const std::string& error) {
  log(kPostingFailureLogPrefix + error);
}

}  // namespace vonel
