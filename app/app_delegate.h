// The one application object: all of the shell's state and every operation on it.
//
// Its operations are defined in the folder of their subsystem: app/ (launch, quit, log),
// engine/ (location, launch, health), web/ (window, status page, navigation), menu/ (main menu,
// page commands) and alerts/ (queue relay, notifications, banner).
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "platform/platform.h"

namespace vonel {

inline constexpr const char* kLogFilePath = "/tmp/vonel_app.log";

class AppDelegate : public std::enable_shared_from_this<AppDelegate>,
                    public platform::ApplicationEvents,
                    public platform::WebViewEvents,
                    public platform::MenuEvents {
 public:
  // `logPath` is fixed in the product; tests point it elsewhere.
  explicit AppDelegate(platform::Platform& platform, std::string logPath = kLogFilePath);
  AppDelegate(const AppDelegate&) = delete;
  AppDelegate& operator=(const AppDelegate&) = delete;

  // Fields.
  std::shared_ptr<platform::Window> window;
  std::shared_ptr<platform::WebView> webView;
  std::shared_ptr<platform::ChildProcess> serverProcess;
  std::shared_ptr<platform::RepeatingTimer> notifyTimer;
  std::atomic<bool> unGranted;  // written from the notification centre's thread
  std::shared_ptr<platform::BannerPanel> activeBanner;
  std::shared_ptr<platform::WorkItem> bannerDismissWork;
  const std::string port;

  std::string baseURL() const;

  // Diagnostic log (app/log.cpp). Callable from any thread.
  void log(const std::string& message);

  // Launch sequence and quit (app/launch.cpp).
  void applicationDidFinishLaunching() override;
  bool applicationShouldTerminateAfterLastWindowClosed() override;
  void applicationWillTerminate() override;

  // System notifications and the queue timer (alerts/notifications.cpp).
  void setupNativeNotifications();
  // One line for a posting the notification service refused, with its error text.
  void logNotificationFailure(const std::string& error);
  // Desktop banner (alerts/banner.cpp). showDesktopBanner is callable from any thread.
  void showDesktopBanner(const std::string& title, const std::string& subtitle,
                         const std::string& body);
  void dismissDesktopBanner();
  void onBannerClicked();
  // Notification queue relay (alerts/notify_queue.cpp).
  void pollNotifyQueue();

  // Main menu and page commands (menu/).
  platform::MenuItem makeActionItem(const std::string& title, const std::string& actionId,
                                    const std::string& key = "",
                                    uint32_t mods = platform::modifiers::kCommand);
  void handleWebMenuAction(const platform::MenuItem& sender) override;
  void setupMenus();

  // Window, web view and status page (web/window.cpp).
  void setupWindow();
  void showStatusHTML(const std::string& message);
  void reloadPage() override;

  // Engine location (engine/location.cpp).
  std::string resolveBackendDir();
  std::string resolvePythonPath();
  std::string resolveDataDir();
  // Health probe and start-up wait (engine/health.cpp).
  void checkHealth(std::function<void(bool ready)> completion);
  void ensureBackendAndLoad();
  void waitForServer(int64_t retries);
  void loadHome();
  // Engine process launch (engine/launch.cpp).
  void startLocalServer();

  // Navigation policy and page events (web/navigation.cpp).
  void webViewDidFinishNavigation() override;
  void webViewDidFailNavigation(const platform::NavigationError& error) override;
  void webViewDidFailProvisionalNavigation(const platform::NavigationError& error) override;
  void webViewDecidePolicyForNavigationAction(
      const platform::NavigationAction& action,
      std::function<void(platform::NavigationPolicy)> decisionHandler) override;
  void webViewCreateWebViewForNavigationAction(const platform::NavigationAction& action) override;
  void webViewRunJavaScriptAlertPanel(const std::string& message,
                                      std::function<void()> completionHandler) override;

 private:
  platform::Platform& platform_;
  const std::string logPath_;
};

}  // namespace vonel
