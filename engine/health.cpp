#include <memory>
#include <utility>

#include "app/app_delegate.h"

namespace vonel {

namespace {
constexpr const char* kHealthPath = "/api/health";
constexpr double kProbeTimeoutSeconds = 1.2;
constexpr int kHttpStatusOK = 200;
constexpr int64_t kStartupRetryBudget = 35;
constexpr double kRetryDelaySeconds = 0.2;
constexpr double kHomeTimeoutSeconds = 15;
constexpr const char* kStartupTimeoutMessage = "本地行情服务启动超时，请按 ⌘R 重试。";

bool isReady(const platform::HttpResponse& response) {
  return response.isHttp && response.statusCode == kHttpStatusOK && !response.error;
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

void AppDelegate::ensureBackendAndLoad() {
  std::weak_ptr<AppDelegate> weakSelf = weak_from_this();
  checkHealth([weakSelf](bool ready) {
    const auto self = weakSelf.lock();
    if (!self) return;
    if (ready) {
      self->log("backend already running on " + self->port);
      self->loadHome();
      return;
    }
    self->startLocalServer();
    self->waitForServer(kStartupRetryBudget);
  });
}

void AppDelegate::waitForServer(int64_t retries) {
  if (retries <= 0) {
    log("waitForServer timed out");
    showStatusHTML(kStartupTimeoutMessage);
    return;
  }
  std::weak_ptr<AppDelegate> weakSelf = weak_from_this();
  platform_.mainQueue().asyncAfter(kRetryDelaySeconds, [weakSelf, retries] {
    const auto self = weakSelf.lock();
    if (!self) return;
    // Held strongly until this probe's answer has been handled.
    self->checkHealth([self, retries](bool ready) {
      if (ready) {
        self->log("backend ready!");
        self->loadHome();
        return;
      }
      self->waitForServer(retries - 1);
    });
  });
}

void AppDelegate::loadHome() {
  log("loading " + baseURL());
  if (!webView) return;  // the launch sequence builds it first
  webView->loadRequest({baseURL(), kHomeTimeoutSeconds, /*ignoreLocalCache=*/true});
}

}  // namespace vonel
