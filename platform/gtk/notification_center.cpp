// Placeholder until system notifications are built.
#include "platform/gtk/notification_center.h"

namespace vonel::platform::gtk {
void DBusNotificationCenter::setActivationHandler(std::function<void()>) {}
void DBusNotificationCenter::requestAuthorization(
    std::function<void(bool, std::optional<std::string>)> completion) {
  completion(false, std::string("not built"));
}
void DBusNotificationCenter::add(const std::string&, const NotificationContent&,
                                 std::function<void(std::optional<std::string>)> completion) {
  completion(std::string("not built"));
}
}  // namespace vonel::platform::gtk
