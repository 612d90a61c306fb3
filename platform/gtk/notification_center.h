// Desktop notifications through the freedesktop notification service on the session bus.
//
// Everything is asynchronous; completions and the activation handler run on the main thread.
// Call every member from the main thread.
#pragma once

#include <memory>

#include "platform/platform.h"

namespace vonel::platform::gtk {

class DBusNotificationCenter : public NotificationCenter {
 public:
  DBusNotificationCenter();
  ~DBusNotificationCenter() override;
  DBusNotificationCenter(const DBusNotificationCenter&) = delete;
  DBusNotificationCenter& operator=(const DBusNotificationCenter&) = delete;

  void setActivationHandler(std::function<void()> handler) override;
  // Granted when a notification server answers on the session bus.
  void requestAuthorization(
      std::function<void(bool, std::optional<std::string>)> completion) override;
  void add(const std::string& identifier, const NotificationContent& content,
           std::function<void(std::optional<std::string>)> completion) override;

  struct State;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace vonel::platform::gtk
