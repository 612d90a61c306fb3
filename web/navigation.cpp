#include <array>
#include <string_view>

#include "app/app_delegate.h"
#include "web/navigation_policy.h"
#include "web/status_page.h"
#include "web/url_parts.h"

namespace vonel {

namespace {

constexpr std::string_view kMailScheme = "mailto";
constexpr std::array<std::string_view, 2> kWebSchemes{"http", "https"};
// Exact, case-sensitive matches: the engine is only ever addressed by these names.
constexpr std::array<std::string_view, 2> kLoopbackHosts{"127.0.0.1", "localhost"};

constexpr const char* kFinishLogPrefix = "didFinish url=";
constexpr const char* kNoURL = "nil";
constexpr const char* kFailLogPrefix = "didFail: ";
constexpr const char* kFailProvisionalLogPrefix = "didFailProvisional: ";
constexpr const char* kPageLoadFailedMessage = "页面加载失败：";
constexpr const char* kEngineUnreachableMessage = "无法连接到本地服务：";

constexpr const char* kAlertTitle = "Vonel";
constexpr const char* kAlertButton = "确定";

template <size_t N>
bool contains(const std::array<std::string_view, N>& list, std::string_view value) {
  for (const auto& entry : list)
    if (entry == value) return true;
  return false;
}

constexpr NavigationDecision kAllow{platform::NavigationPolicy::Allow, false};
constexpr NavigationDecision kHandOver{platform::NavigationPolicy::Cancel, true};

}  // namespace

NavigationDecision decideNavigation(const std::optional<std::string>& url) {
  if (!url) return kAllow;
  const auto scheme = urlScheme(*url);
  if (!scheme) return kAllow;
  const std::string lowered = asciiLowercase(*scheme);
  if (lowered == kMailScheme) return kHandOver;
  if (contains(kWebSchemes, lowered)) {
    const auto host = urlHost(*url);
    if (host && contains(kLoopbackHosts, *host)) return kAllow;
    return kHandOver;
  }
  return kAllow;
}

void AppDelegate::webViewDecidePolicyForNavigationAction(
    const platform::NavigationAction& action,
    std::function<void(platform::NavigationPolicy)> decisionHandler) {
  const NavigationDecision decision = decideNavigation(action.url);
  if (decision.openInDefaultApplication) platform_.urlOpener().openURL(*action.url);
  decisionHandler(decision.policy);
}

void AppDelegate::webViewCreateWebViewForNavigationAction(
    const platform::NavigationAction& action) {
  // Every new window goes to the default application, the engine's own pages included.
  if (action.url) platform_.urlOpener().openURL(*action.url);
}

void AppDelegate::webViewDidFinishNavigation() {
  const auto url = webView ? webView->url() : std::nullopt;
  log(kFinishLogPrefix + url.value_or(kNoURL));
}

void AppDelegate::webViewDidFailNavigation(const platform::NavigationError& error) {
  log(kFailLogPrefix + error.localizedDescription);
  showStatusHTML(kPageLoadFailedMessage + error.localizedDescription);
}

void AppDelegate::webViewDidFailProvisionalNavigation(const platform::NavigationError& error) {
  log(kFailProvisionalLogPrefix + error.localizedDescription);
  showStatusHTML(kEngineUnreachableMessage + error.localizedDescription);
}

void AppDelegate::webViewRunJavaScriptAlertPanel(const std::string& message,
                                                 std::function<void()> completionHandler) {
  platform_.modalAlert().runModal({kAlertTitle, message, {kAlertButton}});
  completionHandler();
}

}  // namespace vonel
