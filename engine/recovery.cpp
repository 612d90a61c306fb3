#include <memory>
#include <string>

#include "app/app_delegate.h"
#include "web/status_page.h"

namespace vonel {

namespace {
constexpr const char* kRestartingMessage = "本地行情引擎已退出，正在重新启动...";
constexpr const char* kKeepsExitingMessage =
    "本地行情引擎反复退出，已停止自动重启。请按 Ctrl+R 重新启动。";

std::string describeExit(const platform::ProcessExit& exit) {
  if (exit.signaled) return "killed by signal " + std::to_string(exit.status);
  return "exited with status " + std::to_string(exit.status);
}
}  // namespace

void AppDelegate::retryStartup() {
  engineSupervisor_.clearRestarts();
  log("retrying backend start-up");
  showStatusHTML(kStartingMessage);
  std::weak_ptr<AppDelegate> weakSelf = weak_from_this();
  engineSupervisor_.startAfterTreeStop([weakSelf] {
    if (const auto self = weakSelf.lock()) self->ensureBackendAndLoad();
  });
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
  if (engineSupervisor_.quitting() || &process != serverProcess.get()) return;
  log("bundled server pid=" + std::to_string(process.processId()) + " " + describeExit(exit));
  // An engine that daemonises: its first process exits 0 and a process it started serves.
  if (!exit.signaled && exit.status == 0 && exit.treeRemains) {
    adoptEngineTree();
    return;
  }
  const auto attempt = engineSupervisor_.begin();
  // Whatever it started may still hold the port: all of it goes before anything else starts.
  std::weak_ptr<AppDelegate> weakSelf = weak_from_this();
  engineSupervisor_.treeStopBegan();
  serverProcess->terminate([weakSelf, attempt] {
    const auto self = weakSelf.lock();
    if (!self) return;
    if (!self->engineSupervisor_.quitting() && self->engineSupervisor_.isCurrent(attempt))
      self->engineTreeStopped();
    self->engineSupervisor_.treeStopEnded();
  });
}

void AppDelegate::adoptEngineTree() {
  log("bundled server pid=" + std::to_string(serverProcess->processId()) +
      " left processes running: they are the engine");
  // Whatever the start-up path was doing goes on: its probes find the engine where it serves.
  std::weak_ptr<AppDelegate> weakSelf = weak_from_this();
  std::weak_ptr<platform::ChildProcess> weakProcess = serverProcess;
  serverProcess->watchTree([weakSelf, weakProcess] {
    const auto self = weakSelf.lock();
    const auto ended = weakProcess.lock();
    if (self && ended) self->engineTreeEnded(*ended);
  });
}

void AppDelegate::engineTreeEnded(const platform::ChildProcess& process) {
  if (engineSupervisor_.quitting() || &process != serverProcess.get()) return;
  log("bundled server pid=" + std::to_string(process.processId()) +
      ": the last process it left exited");
  engineSupervisor_.begin();
  engineTreeStopped();
}

void AppDelegate::engineTreeStopped() {
  // Another program took the port (or had it all along): restarting against it cannot help.
  const auto holders =
      platform_.loopbackListeners().holders(static_cast<uint16_t>(std::stoi(port)));
  heldPortPage_.clear();
  if (!holders.empty()) {
    launchUnlessPortHeld(kHeldPortBackoff);
    return;
  }
  const auto delay = engineSupervisor_.takeRestartDelay();
  if (!delay) {
    log("bundled server keeps exiting: " + std::to_string(EngineSupervisor::kMaxAutomaticRestarts) +
        " restarts within " + std::to_string(EngineSupervisor::kRestartWindow.count()) +
        " minutes, not restarted");
    showStatusHTML(kKeepsExitingMessage);
    return;
  }
  log("restarting bundled server");
  showStatusHTML(kRestartingMessage);
  std::weak_ptr<AppDelegate> weakSelf = weak_from_this();
  engineSupervisor_.scheduleStep(*delay, [weakSelf] {
    if (const auto self = weakSelf.lock()) self->launchAndWait();
  });
}

}  // namespace vonel
