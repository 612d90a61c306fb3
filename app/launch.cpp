#include "app/app_delegate.h"
#include "web/status_page.h"

namespace vonel {

namespace {
constexpr const char* kLaunchingLine = "Vonel.app launching...";
}  // namespace

void AppDelegate::applicationDidFinishLaunching() {
  log(kLaunchingLine);
  setupNativeNotifications();
  setupMenus();
  setupWindow();
  showStatusHTML(kStartingMessage);
  ensureBackendAndLoad();
}

bool AppDelegate::applicationShouldTerminateAfterLastWindowClosed() {
  return true;
}

void AppDelegate::applicationWillTerminate() {
  // Nothing pending may start an engine from here on, and its exit is not a reason to restart.
  quitting_ = true;
  beginStartupAttempt();
  finishNotifyQueue();
  // Only the engine this run started last, and only while it still runs; a reused one is left.
  if (!serverProcess) return;
  if (!serverProcess->isRunning()) return;
  serverProcess->terminate();
}

}  // namespace vonel
