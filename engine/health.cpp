#include <algorithm>
#include <memory>
#include <utility>

#include "app/app_delegate.h"
#include "web/page_state.h"
#include "web/status_page.h"

namespace vonel {

namespace {
constexpr const char* kHealthPath = "/api/health";
constexpr double kProbeTimeoutSeconds = 1.2;
constexpr int kHttpStatusOK = 200;
constexpr int64_t kStartupRetryBudget = 35;
constexpr double kRetryDelaySeconds = 0.2;
constexpr double kHomeTimeoutSeconds = 15;
constexpr const char* kStartupTimeoutMessage = "本地行情服务启动超时，请按 Ctrl+R 重试。";
constexpr const char* kReadyLine = "backend ready!";
constexpr const char* kAlreadyRunningLine = "backend already running on ";
constexpr const char* kPortTakenPrefix = "本地行情服务端口 ";
constexpr const char* kPortTakenSuffix = " 已被其他用户的程序占用，请关闭该程序后按 Ctrl+R 重试。";
constexpr const char* kPortHeldSuffix = " 已被其他程序占用";
constexpr const char* kPortHeldAdvice = "，请关闭该程序后按 Ctrl+R 重试。";

bool isReady(const platform::HttpResponse& response) {
  return response.isHttp && response.statusCode == kHttpStatusOK && !response.error;
}

// "pid=N (command)" for each holder the system shows, "uid=N" for the others.
std::string describeHolders(const std::vector<platform::PortHolder>& holders) {
  std::string text;
  for (const auto& holder : holders) {
    text += text.empty() ? "" : ", ";
    text += holder.pid ? "pid=" + std::to_string(*holder.pid) + " (" + holder.command + ")"
                       : "uid=" + std::to_string(holder.uid);
  }
  return text;
}

// The held-port page names the first program the system shows by its id and program name only:
// arguments can carry secrets, and the command line goes to the log alone.
std::string portHeldMessage(const std::string& port,
                            const std::vector<platform::PortHolder>& holders, uint32_t ownUid) {
  for (const auto& holder : holders)
    if (holder.pid)
      return kPortTakenPrefix + port + kPortHeldSuffix + "（进程 " + std::to_string(*holder.pid) +
             (holder.executable.empty() ? "" : "：" + holder.executable) + "）" + kPortHeldAdvice;
  const bool foreign = std::any_of(holders.begin(), holders.end(),
                                   [ownUid](const auto& holder) { return holder.uid != ownUid; });
  if (foreign) return kPortTakenPrefix + port + kPortTakenSuffix;
  return kPortTakenPrefix + port + kPortHeldSuffix + kPortHeldAdvice;
}

std::string joinUids(const std::vector<uint32_t>& uids) {
  std::string text;
  for (const uint32_t uid : uids) text += (text.empty() ? "" : ",") + std::to_string(uid);
  return text.empty() ? "none" : text;
}
}  // namespace

void AppDelegate::checkHealth(std::function<void(bool ready)> completion) {
  const platform::HttpRequest probe{baseURL() + kHealthPath, kProbeTimeoutSeconds,
                                    /*ignoreLocalCache=*/true};
  platform::MainQueue& mainQueue = platform_.mainQueue();
  // The client may answer on any thread; the decision is always taken on the main one.
  platform_.httpClient().get(
      probe, [&mainQueue, completion = std::move(completion)](platform::HttpResponse response) {
        const bool ready = isReady(response);
        mainQueue.async([completion, ready] { completion(ready); });
      });
}

bool AppDelegate::ownEngineRunning() const {
  return serverProcess && serverProcess->isRunning();
}

void AppDelegate::ensureBackendAndLoad() {
  const auto attempt = engineSupervisor_.begin();
  // A new run shows its own pages: a held port is shown again, not taken as still showing.
  heldPortPage_.clear();
  std::weak_ptr<AppDelegate> weakSelf = weak_from_this();
  checkHealth([weakSelf, attempt](bool ready) {
    const auto self = weakSelf.lock();
    if (!self || !self->engineSupervisor_.isCurrent(attempt)) return;
    if (ready) {
      // A retry may find the engine this run started, late but ready.
      self->useAnsweringEngine(self->ownEngineRunning() ? kReadyLine
                                                        : kAlreadyRunningLine + self->port);
      return;
    }
    // Never a second engine while the one this run started is alive: wait for it instead.
    if (self->ownEngineRunning()) {
      self->waitForServer(kStartupRetryBudget);
      return;
    }
    self->launchUnlessPortHeld(kHeldPortBackoff);
  });
}

void AppDelegate::launchUnlessPortHeld(platform::Backoff retry, bool askAgain) {
  platform::LoopbackListeners& listeners = platform_.loopbackListeners();
  const auto holders = listeners.holders(static_cast<uint16_t>(std::stoi(port)));
  if (holders.empty()) {
    // The held-port page gives way to the starting page once the port is free.
    if (!std::exchange(heldPortPage_, {}).empty()) showStatusHTML(kStartingMessage);
    launchAndWait();
    return;
  }
  // What the engine this run started left listening is still its engine, however slow.
  const bool ours = std::any_of(holders.begin(), holders.end(), [this](const auto& holder) {
    return holder.pid && serverProcess && serverProcess->treeContains(*holder.pid);
  });
  if (ours) {
    waitForServer(kStartupRetryBudget);
    return;
  }
  if (!askAgain) {
    showPortHeldAndRetry(holders, retry);
    return;
  }
  // A program that holds the port without answering would make every engine started here exit
  // at once. It is asked once more first: a busy main loop can let a deadline pass an answer.
  const auto attempt = engineSupervisor_.current();
  std::weak_ptr<AppDelegate> weakSelf = weak_from_this();
  checkHealth([weakSelf, attempt, holders, retry](bool ready) {
    const auto self = weakSelf.lock();
    if (!self || !self->engineSupervisor_.isCurrent(attempt)) return;
    if (ready)
      self->useAnsweringEngine(kAlreadyRunningLine + self->port);
    else
      self->showPortHeldAndRetry(holders, retry);
  });
}

void AppDelegate::showPortHeldAndRetry(const std::vector<platform::PortHolder>& holders,
                                       platform::Backoff retry) {
  showPortHeld(holders);
  // The page clears by itself once the port answers or is free.
  const auto attempt = engineSupervisor_.current();
  const double wait = retry.next();
  std::weak_ptr<AppDelegate> weakSelf = weak_from_this();
  engineSupervisor_.scheduleStep(wait, [weakSelf, attempt, retry] {
    const auto self = weakSelf.lock();
    if (!self) return;
    self->checkHealth([self, attempt, retry](bool ready) {
      if (!self->engineSupervisor_.isCurrent(attempt)) return;
      if (ready)
        self->useAnsweringEngine(kAlreadyRunningLine + self->port);
      else if (self->ownEngineRunning())
        self->waitForServer(kStartupRetryBudget);
      else
        self->launchUnlessPortHeld(retry, /*askAgain=*/false);
    });
  });
}

void AppDelegate::launchAndWait() {
  if (engineSupervisor_.quitting()) return;
  startLocalServer();
  waitForServer(kStartupRetryBudget);
}

void AppDelegate::useAnsweringEngine(const std::string& readyLine) {
  heldPortPage_.clear();
  // Whatever answers on the port gets the page and its menu bridge: only the user's own.
  platform::LoopbackListeners& listeners = platform_.loopbackListeners();
  const uint32_t uid = listeners.currentUid();
  const auto uids = listeners.listenerUids(static_cast<uint16_t>(std::stoi(port)));
  const bool own = !uids.empty() && std::all_of(uids.begin(), uids.end(),
                                                [uid](uint32_t owner) { return owner == uid; });
  if (!own) {
    log("backend on " + port + " is not ours (listener uid=" + joinUids(uids) +
        ", ours=" + std::to_string(uid) + "), not used");
    showStatusHTML(kPortTakenPrefix + port + kPortTakenSuffix);
    return;
  }
  log(readyLine);
  loadHome();
}

void AppDelegate::showPortHeld(const std::vector<platform::PortHolder>& holders) {
  const std::string page =
      portHeldMessage(port, holders, platform_.loopbackListeners().currentUid());
  // A retry that finds the same holder leaves the page as it is.
  if (page == heldPortPage_ && page_->statusPageShowing()) return;
  heldPortPage_ = page;
  log("port " + port + " is held by " + describeHolders(holders) + " and does not answer");
  showStatusHTML(page);
}

void AppDelegate::waitForServer(int64_t retries) {
  if (retries <= 0) {
    log("waitForServer timed out");
    showStatusHTML(kStartupTimeoutMessage);
    return;
  }
  const auto attempt = engineSupervisor_.current();
  std::weak_ptr<AppDelegate> weakSelf = weak_from_this();
  engineSupervisor_.scheduleStep(kRetryDelaySeconds, [weakSelf, retries, attempt] {
    const auto self = weakSelf.lock();
    if (!self) return;
    // Held strongly until this probe's answer has been handled.
    self->checkHealth([self, retries, attempt](bool ready) {
      if (!self->engineSupervisor_.isCurrent(attempt)) return;
      if (ready) {
        self->useAnsweringEngine(kReadyLine);
        return;
      }
      self->waitForServer(retries - 1);
    });
  });
}

void AppDelegate::loadHome() {
  log("loading " + baseURL());
  page_->load({baseURL(), kHomeTimeoutSeconds, /*ignoreLocalCache=*/true});
}

}  // namespace vonel
