#include <memory>
#include <string>

#include "app/app_delegate.h"
#include "web/page_state.h"
#include "web/status_page.h"

namespace vonel {

namespace {
constexpr const char* kLaunchingLine = "Vonel.app launching...";
// An engine already running has answered the first probe by the time the window is built (the
// probe leaves first); the starting page waits a little more, so it neither flashes by nor delays
// the home page behind a load of its own in the fresh web process.
constexpr double kStartingPageHoldSeconds = 0.1;
}  // namespace

void AppDelegate::applicationDidFinishLaunching() {
  log(kLaunchingLine);
  setupNativeNotifications();
  setupMenus();
  // What an earlier run left behind (it was killed) may hold the port: it goes first. Then the
  // probe leaves and is answered while the window is built (the HTTP client has a thread of its
  // own); the answer is handled once this returns, before the window's first frame.
  std::weak_ptr<AppDelegate> weakSelf = weak_from_this();
  platform_.processLauncher().stopLeftovers([weakSelf](const platform::LeftoverStop& found) {
    const auto self = weakSelf.lock();
    if (!self || self->engineSupervisor_.quitting()) return;
    if (!found.recordProblem.empty())
      self->log("engine record folder " + found.recordProblem + ": not used");
    if (found.stopped > 0)
      self->log("stopped " + std::to_string(found.stopped) +
                " engine processes left by an earlier run");
    self->ensureBackendAndLoad();
  });
  setupWindow();
  page_->showStatusUnlessLoadedWithin(statusPageHTML(kStartingMessage), kStartingPageHoldSeconds);
}

bool AppDelegate::applicationShouldTerminateAfterLastWindowClosed() {
  return true;
}

void AppDelegate::applicationWillTerminate() {
  // Nothing pending may start an engine from here on, and its exit is not a reason to restart.
  engineSupervisor_.quit();
  finishNotifyQueue();
  // Only the engine this run started last, with whatever it started (which may outlive it); a
  // reused engine is left.
  if (!serverProcess) return;
  serverProcess->terminate();
}

}  // namespace vonel
