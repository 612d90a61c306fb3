// The one application object: all of the shell's state and every operation on it.
//
// Its operations are defined in the folder of their subsystem: app/ (launch, quit, log),
// engine/ (location, launch, health), web/ (window, status page, navigation), menu/ (main menu,
// page commands) and alerts/ (queue relay, notifications, banner).
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "alerts/delivery_route.h"
#include "engine/engine_supervisor.h"
#include "platform/platform.h"

namespace vonel {

namespace alerts {
class QueueRelay;
}
namespace web {
class PageState;
class HandOverGate;
}  // namespace web

inline constexpr const char* kLogFilePath = "/tmp/vonel_app.log";
// Where the log goes when something else is at kLogFilePath: $XDG_RUNTIME_DIR/vonel_app.log, or
// empty (no log) without that directory.
std::string fallbackLogFilePath();

class AppDelegate : public std::enable_shared_from_this<AppDelegate>,
                    public platform::ApplicationEvents,
                    public platform::WebViewEvents,
                    public platform::MenuEvents {
 public:
  // `logPath` is fixed in the product; tests point it elsewhere. `fallbackLogPath` (none when
  // empty) takes the lines when `logPath` holds anything but a regular file of this user.
  explicit AppDelegate(platform::Platform& platform, std::string logPath = kLogFilePath,
                       std::string fallbackLogPath = {});
  AppDelegate(const AppDelegate&) = delete;
  AppDelegate& operator=(const AppDelegate&) = delete;

  // Fields.
  std::shared_ptr<platform::Window> window;
  std::shared_ptr<platform::WebView> webView;
  std::shared_ptr<platform::ChildProcess> serverProcess;
  // Reads the queue: every 0.35 s where no watch works, else seldom, as a safety net.
  std::shared_ptr<platform::RepeatingTimer> notifyTimer;
  // The data directory's watch (none where it would only poll), the next read while work is
  // pending, and whether a drain for reported changes is already on its way.
  std::shared_ptr<platform::DirectoryWatch> notifyWatch;
  std::shared_ptr<platform::WorkItem> notifyNextDrain;
  bool notifyDrainQueued = false;
  std::shared_ptr<platform::BannerPanel> activeBanner;
  std::shared_ptr<platform::WorkItem> bannerDismissWork;
  // The alerts the banner on screen stands for; none once it was clicked or began to fade.
  std::size_t bannerStandsFor = 0;
  const std::string port;
  // The queue relay's memory between drains (alerts/notify_queue.cpp); made at the first drain.
  std::shared_ptr<alerts::QueueRelay> notifyRelay;
  // Where alerts go: the notification service, the banner, or nowhere yet (set from its answers).
  alerts::DeliveryRoute notifyRoute;
  // Whether a notification service said it is there: the route's record, the only one.
  bool unGranted() const { return notifyRoute.available(); }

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
  // Desktop banner (alerts/banner.cpp). showDesktopBanner is callable from any thread;
  // `shown`, if given, runs on the main thread once the banner was built (or had no screen).
  // The banner stands for `alerts` alerts, the one it shows included, and for those of a banner
  // still on screen that it replaces; it says how many.
  void showDesktopBanner(const std::string& title, const std::string& subtitle,
                         const std::string& body, std::function<void()> shown = nullptr,
                         std::size_t alerts = 1);
  // The main-thread part of showDesktopBanner.
  void buildDesktopBanner(const std::string& title, const std::string& subtitle,
                          const std::string& body, std::size_t alerts = 1);
  void dismissDesktopBanner();
  void onBannerClicked(const platform::UserActivation& click);
  // Notification queue relay (alerts/notify_queue.cpp): a drain; the watch of the data directory
  // and the timers that start drains.
  void pollNotifyQueue();
  void watchNotifyQueue();
  void notifyQueueChanged(const std::string& name, platform::FileChange change);
  void scheduleNextDrain();
  // Quitting: hands nothing more on and waits briefly for the answers of alerts in flight, so
  // that each one is recorded as delivered or is delivered again at the next start.
  void finishNotifyQueue();

  // Main menu and page commands (menu/).
  platform::MenuItem makeActionItem(const std::string& title, const std::string& actionId,
                                    const std::string& key = "", platform::KeyModifiers mods = {});
  void handleWebMenuAction(const platform::PageCommand& command);
  void setupMenus();
  // Runs the chosen item's command: the page's, an editing, window or application command.
  void performMenuCommand(const platform::MenuCommand& command) override;

  // Window, web view and status page (web/window.cpp).
  void setupWindow();
  void showStatusHTML(const std::string& message);
  void reloadPage();

  // Engine location (engine/location.cpp).
  std::string resolveBackendDir();
  std::string resolvePythonPath();
  std::string resolveDataDir();
  // Health probe and start-up wait (engine/health.cpp). ensureBackendAndLoad starts a new
  // attempt: whatever an earlier attempt still has pending is dropped.
  void checkHealth(std::function<void(bool ready)> completion);
  void ensureBackendAndLoad();
  void waitForServer(int64_t retries);
  void loadHome();
  // Engine process launch (engine/launch.cpp).
  void startLocalServer();
  // Recovery (engine/recovery.cpp): Ctrl+R on a status page runs the start-up path again; an
  // engine this run started is restarted when it exits, a bounded number of times (the budget
  // is the engine supervisor's).
  void retryStartup();
  void engineExited(const platform::ChildProcess& process, const platform::ProcessExit& exit);

  // Navigation policy and page events (web/navigation.cpp).
  void webViewDidFinishNavigation(platform::LoadTicket load) override;
  void webViewDidFailNavigation(platform::LoadTicket load,
                                const platform::NavigationError& error) override;
  void webViewDidFailProvisionalNavigation(platform::LoadTicket load,
                                           const platform::NavigationError& error) override;
  void webViewDidStopLoading(platform::LoadTicket load) override;
  void webViewWebContentProcessDidTerminate() override;
  // The sandbox's log line (web/confinement.cpp).
  void webViewContentConfinementFound(const platform::ContentConfinement& found) override;
  void webViewDecidePolicyForNavigationAction(
      const platform::NavigationAction& action,
      std::function<void(platform::NavigationPolicy)> decisionHandler) override;
  void webViewCreateWebViewForNavigationAction(const platform::NavigationAction& action) override;
  void webViewUserActed() override;
  void webViewDidCommitNavigation() override;
  void webViewRunJavaScriptAlertPanel(const std::string& message,
                                      std::function<void()> completionHandler) override;

 private:
  bool ownEngineRunning() const;
  void useAnsweringEngine(const std::string& readyLine);
  // Starts the engine unless a program that does not answer holds the port: then its page is
  // shown, after one more probe, and the port looked at again after `retrySeconds`, each time
  // twice as long up to the maximum.
  static constexpr platform::Backoff kHeldPortBackoff{1, 16};
  void launchUnlessPortHeld(platform::Backoff retry, bool askAgain = true);
  void showPortHeldAndRetry(const std::vector<platform::PortHolder>& holders,
                            platform::Backoff retry);
  void showPortHeld(const std::vector<platform::PortHolder>& holders);
  void engineTreeStopped();
  // The engine exited and left its tree running (it daemonised): the tree is the engine now.
  void adoptEngineTree();
  void engineTreeEnded(const platform::ChildProcess& process);
  void launchAndWait();
  void watchEngine(const std::shared_ptr<platform::ChildProcess>& process);
  void openInDefaultApplication(const std::string& url);
  // Whether a hand-over of `url` that `action` asks for may go out: a press of the user's
  // started it and has not been used for another, and it carries no form body.
  bool handOverAllowed(const platform::NavigationAction& action, const std::string& url);
  bool failureCausedByPolicy(const platform::NavigationError& error);

  platform::Platform& platform_;
  const std::string logPath_;
  const std::string fallbackLogPath_;
  // What the window shows and the loads asked of its view (web/page_state.h).
  const std::shared_ptr<web::PageState> page_;
  // Hand-overs to the desktop: one per click or key press (web/hand_over_gate.h).
  const std::shared_ptr<web::HandOverGate> handOvers_;
  // A new window allowed by its policy decision, whose creation comes next.
  std::optional<std::string> newWindowAllowed_;
  // Start-up attempts, the pending wait or restart step, the restart budget and quitting.
  EngineSupervisor engineSupervisor_;
  // The held-port page last shown, empty when none is.
  std::string heldPortPage_;
};

}  // namespace vonel
