// The notification queue relay: drains the engine's queue file and shows each alert.
#include <optional>
#include <string>

#include "alerts/queue_file.h"
#include "alerts/queue_lines.h"
#include "alerts/request_identifier.h"
#include "app/app_delegate.h"

namespace vonel {

namespace {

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
  const auto dispatch = [this](const alerts::Alert& alert) {
    // Read afresh for every alert: the authorisation answer may arrive during a drain.
    if (!unGranted.load()) {
      showDesktopBanner(alert.title, alert.subtitle, alert.body);
      return;
    }
    platform_.notificationCenter().add(
        alerts::newRequestIdentifier(), notificationContentFor(alert),
        [self = shared_from_this(), alert](std::optional<std::string> error) {
          if (!error) return;
          self->logNotificationFailure(*error);
          self->showDesktopBanner(alert.title, alert.subtitle, alert.body);
        });
  };
  for (const std::string& text : alerts::drainQueueFile(resolveDataDir()))
    for (const alerts::Alert& alert : alerts::alertsFromQueueText(text)) dispatch(alert);
}

}  // namespace vonel
