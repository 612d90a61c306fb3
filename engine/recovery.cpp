#include <memory>
#include <string>

#include "app/app_delegate.h"
#include "web/status_page.h"

namespace vonel {

namespace {
constexpr const char* kRestartingMessage = "本地行情引擎已退出，正在重新启动...";
constexpr const char* kKeepsExitingMessage =
    "本地行情引擎反复退出，已停止自动重启。请按 Ctrl+R 重新启动。";
// At most this many automatic restarts within the window; a manual retry clears the count.
constexpr size_t kMaxAutomaticRestarts = 3;
constexpr std::chrono::minutes kRestartWindow{10};
// The first automatic restart waits this long, each further one twice as long as the last.
constexpr double kFirstRestartDelaySeconds = 1;

std::string describeExit(const platform::ProcessExit& exit) {
  if (exit.signaled) return "killed by signal " + std::to_string(exit.status);
  return "exited with status " + std::to_string(exit.status);
}
}  // namespace

void AppDelegate::retryStartup() {
  automaticRestarts_.clear();
  log("retrying backend start-up");
  showStatusHTML(kStartingMessage);
  ensureBackendAndLoad();
}

void AppDelegate::watchEngine(const std::shared_ptr<platform::ChildProcess>& process) {
  std::weak_ptr<AppDelegate> weakSelf = weak_from_this();
  std::weak_ptr<platform::ChildProcess> weakProcess = process;
  process->setExitHandler([weakSelf, weakProcess](const platform::ProcessExit& exit) {
    const auto self = weakSelf.lock();
    const auto exited = weakProcess.lock();
    if (self && exited) self->engineExited(*exited, exit);
  });
}

void AppDelegate::engineExited(const platform::ChildProcess& process,
                               const platform::ProcessExit& exit) {
  // An engine stopped by quitting, or one an earlier restart has already replaced.
  if (quitting_ || &process != serverProcess.get()) return;
  log("bundled server pid=" + std::to_string(process.processId()) + " " + describeExit(exit));
  const uint64_t attempt = beginStartupAttempt();
  // Whatever it started may still hold the port: all of it goes before anything else starts.
  std::weak_ptr<AppDelegate> weakSelf = weak_from_this();
  serverProcess->terminate([weakSelf, attempt] {
    const auto self = weakSelf.lock();
    if (self && !self->quitting_ && self->isCurrentAttempt(attempt))
      self->engineTreeStopped(attempt);
  });
}

void AppDelegate::engineTreeStopped(uint64_t attempt) {
  // Another program took the port (or had it all along): restarting against it cannot help.
  if (showIfPortHeld()) return;
  const auto delay = automaticRestartDelay();
  if (!delay) {
    log("bundled server keeps exiting: " + std::to_string(kMaxAutomaticRestarts) +
        " restarts within " + std::to_string(kRestartWindow.count()) + " minutes, not restarted");
    showStatusHTML(kKeepsExitingMessage);
    return;
  }
  log("restarting bundled server");
  showStatusHTML(kRestartingMessage);
  std::weak_ptr<AppDelegate> weakSelf = weak_from_this();
  pendingWaitStep_ = platform_.mainQueue().asyncAfter(*delay, [weakSelf, attempt] {
    const auto self = weakSelf.lock();
    if (self && self->isCurrentAttempt(attempt)) self->launchAndWait();
  });
}

std::optional<double> AppDelegate::automaticRestartDelay() {
  const TimePoint now = platform_.clock().now();
  while (!automaticRestarts_.empty() && now - automaticRestarts_.front() >= kRestartWindow)
    automaticRestarts_.pop_front();
  if (automaticRestarts_.size() >= kMaxAutomaticRestarts) return std::nullopt;
  automaticRestarts_.push_back(now);
  return kFirstRestartDelaySeconds * static_cast<double>(1u << (automaticRestarts_.size() - 1));
}

}  // namespace vonel
