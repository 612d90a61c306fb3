#pragma once

#include "platform/platform.h"

namespace vonel::platform::gtk {

class DBusNotificationCenter : public NotificationCenter {
 public:
  void setActivationHandler(std::function<void()> handler) override;
  void requestAuthorization(
      std::function<void(bool, std::optional<std::string>)> completion) override;
  void add(const std::string& identifier, const NotificationContent& content,
           std::function<void(std::optional<std::string>)> completion) override;
};

}  // namespace vonel::platform::gtk
