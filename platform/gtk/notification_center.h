// Desktop notifications through the freedesktop notification service on the session bus.
//
// Everything is asynchronous; completions and the activation handler run on the main thread.
// Call every member from the main thread. The service is watched for the whole run: one that
// starts late is used from then on, and a lost bus connection is made anew.
#pragma once

#include <memory>

#include "platform/platform.h"

namespace vonel::platform::gtk {

class DBusNotificationCenter : public NotificationCenter {
 public:
  // Plays the alert sound itself where the service plays none.
  explicit DBusNotificationCenter(Sound& sound);
  ~DBusNotificationCenter() override;
  DBusNotificationCenter(const DBusNotificationCenter&) = delete;
  DBusNotificationCenter& operator=(const DBusNotificationCenter&) = delete;

  void setActivationHandler(std::function<void(const UserActivation&)> handler) override;
  void setClosedHandler(std::function<void()> handler) override;
  // Granted while a notification server answers on the session bus; answers again at each change.
  void watchAvailability(std::function<void(bool, std::optional<std::string>)> completion) override;
  void add(const NotificationContent& content,
           std::function<void(PostingAnswer)> completion) override;
  std::size_t closeOldest(std::size_t count, double minimumAgeSeconds) override;

  class BusClient;

 private:
  // Shared only so that GLib's callbacks can hold it weakly; this object is its one owner.
  std::shared_ptr<BusClient> client_;
};

}  // namespace vonel::platform::gtk
