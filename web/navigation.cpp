#include <array>
#include <string_view>
#include <utility>

#include "app/app_delegate.h"
#include "web/hand_over_gate.h"
#include "web/navigation_policy.h"
#include "web/page_state.h"
#include "web/status_page.h"
#include "web/url_parts.h"

namespace vonel {

namespace {

constexpr std::string_view kMailScheme = "mailto";
constexpr std::array<std::string_view, 2> kWebSchemes{"http", "https"};
// What the web view can show itself; a top-level load of anything else would only end on
// WebKit's own error page.
constexpr std::array<std::string_view, 4> kShownSchemes{"about", "data", "blob", "javascript"};
// Only these reach the desktop's handlers; a page must not launch local files or programs.
constexpr std::array<std::string_view, 3> kHandOverSchemes{"http", "https", "mailto"};
constexpr size_t kLoggedURLLength = 200;
// Exact, case-sensitive matches: the engine is only ever addressed by these names.
constexpr std::array<std::string_view, 2> kLoopbackHosts{"127.0.0.1", "localhost"};

constexpr const char* kFinishLogPrefix = "didFinish url=";
constexpr const char* kNoURL = "nil";
constexpr const char* kFailLogPrefix = "didFail: ";
constexpr const char* kFailProvisionalLogPrefix = "didFailProvisional: ";
constexpr const char* kPageLoadFailedMessage = "页面加载失败：";
constexpr const char* kEngineUnreachableMessage = "无法连接到本地服务：";

constexpr std::array<std::string_view, 5> kMailFields{"to", "cc", "bcc", "subject", "body"};

constexpr const char* kNotHandedOverLogPrefix = "not handed over: ";
constexpr const char* kPostNotHandedOverLogPrefix =
    "form sent with a body, not handed over (a browser would get it without its body): ";
constexpr std::string_view kGetMethod = "get";
constexpr std::string_view kHeadMethod = "head";
constexpr const char* kCannotShowLogPrefix = "navigation cancelled, cannot be shown: ";
constexpr const char* kStatusPageStoppedLogLine = "status page stopped for the engine's page";
constexpr const char* kKeptAfterPolicyLogLine = "load ended by the navigation policy, page kept";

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
constexpr NavigationDecision kCannotShow{platform::NavigationPolicy::Cancel, false};

// Addresses can be megabytes long (data:); the log gets their start.
std::string forLog(const std::string& url) {
  if (url.size() <= kLoggedURLLength) return url;
  return url.substr(0, kLoggedURLLength) + "...";
}

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::string percentDecoded(std::string_view text) {
  std::string decoded;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '%' && i + 2 < text.size() && hexValue(text[i + 1]) >= 0 &&
        hexValue(text[i + 2]) >= 0) {
      decoded += static_cast<char>(hexValue(text[i + 1]) * 16 + hexValue(text[i + 2]));
      i += 2;
    } else {
      decoded += text[i];
    }
  }
  return decoded;
}

}  // namespace

std::string withMailFieldsOnly(const std::string& url) {
  const auto scheme = urlScheme(url);
  if (!scheme || asciiLowercase(*scheme) != kMailScheme) return url;
  const size_t question = url.find('?');
  if (question == std::string::npos) return url;
  std::string kept;
  std::string_view fields = std::string_view(url).substr(question + 1);
  while (true) {
    const size_t amp = fields.find('&');
    const std::string_view field = fields.substr(0, amp);
    const std::string name = asciiLowercase(percentDecoded(field.substr(0, field.find('='))));
    if (contains(kMailFields, name)) kept += (kept.empty() ? "" : "&") + std::string(field);
    if (amp == std::string_view::npos) break;
    fields.remove_prefix(amp + 1);
  }
  return url.substr(0, question) + (kept.empty() ? "" : "?" + kept);
}

bool mayHandOver(const std::string& url) {
  const auto scheme = urlScheme(url);
  return scheme && contains(kHandOverSchemes, asciiLowercase(*scheme));
}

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
  if (contains(kShownSchemes, lowered)) return kAllow;
  return kCannotShow;
}

namespace {
bool sendsABody(const platform::NavigationAction& action) {
  const std::string method = asciiLowercase(action.httpMethod);
  return !method.empty() && method != kGetMethod && method != kHeadMethod;
}
}  // namespace

void AppDelegate::openInDefaultApplication(const std::string& url) {
  if (!mayHandOver(url)) {
    log(kNotHandedOverLogPrefix + forLog(url));
    return;
  }
  platform_.urlOpener().openExternally(withMailFieldsOnly(url));
}

bool AppDelegate::handOverAllowed(const platform::NavigationAction& action,
                                  const std::string& url) {
  // Addresses that would never go out use up nothing.
  if (!mayHandOver(url)) return true;
  // A server's redirect keeps the mark of the navigation it redirects (WebKitGTK 2.50), so the
  // engine's "open in browser" link that answers 302 counts as the click it came from.
  const bool pressed = action.userGesture;
  // A browser would get only the address of a form's POST, without its body: a GET of
  // something else. Checked before the claim, so it costs the press nothing.
  if (pressed && sendsABody(action)) {
    log(kPostNotHandedOverLogPrefix + forLog(url));
    return false;
  }
  return handOvers_->claim(pressed, url) == web::Claim::Allowed;
}

void AppDelegate::webViewDecidePolicyForNavigationAction(
    const platform::NavigationAction& action,
    std::function<void(platform::NavigationPolicy)> decisionHandler) {
  const NavigationDecision decision = decideNavigation(action.url);
  if (action.newWindow) {
    // Every new window is a hand-over (create sends it out), so it needs its own press.
    const std::string url = action.url.value_or(kNoURL);
    if (!handOverAllowed(action, url)) {
      decisionHandler(platform::NavigationPolicy::Cancel);
      return;
    }
    if (decision.openInDefaultApplication)
      openInDefaultApplication(url);
    else
      newWindowAllowed_ = action.url;
    decisionHandler(decision.policy);
    return;
  }
  // A cancelled redirect ends its load with a failure that is the policy's doing.
  page_->policyAnswered(decision.policy == platform::NavigationPolicy::Cancel);
  if (decision.openInDefaultApplication) {
    if (handOverAllowed(action, *action.url)) openInDefaultApplication(*action.url);
  } else if (decision.policy == platform::NavigationPolicy::Cancel) {
    log(kCannotShowLogPrefix + forLog(*action.url));
  }
  decisionHandler(decision.policy);
}

void AppDelegate::webViewCreateWebViewForNavigationAction(
    const platform::NavigationAction& action) {
  // The creation that follows a new window's allowed policy decision was claimed there.
  const bool decided = newWindowAllowed_ && newWindowAllowed_ == action.url;
  newWindowAllowed_.reset();
  if (!decided && !handOverAllowed(action, action.url.value_or(kNoURL))) return;
  // Every new window goes to the default application, the engine's own pages included.
  if (action.url) openInDefaultApplication(*action.url);
}

void AppDelegate::webViewUserActed() {
  handOvers_->userActed();
}

void AppDelegate::webViewDidCommitNavigation() {
  handOvers_->pageReplaced();
}

void AppDelegate::webViewDidFinishNavigation(platform::LoadTicket load) {
  const auto url = webView ? webView->url() : std::nullopt;
  log(kFinishLogPrefix + url.value_or(kNoURL));
  page_->finished(load);
}

void AppDelegate::webViewDidStopLoading(platform::LoadTicket load) {
  // Only a status page is ever stopped: cut short for the engine's page.
  log(kStatusPageStoppedLogLine);
  page_->failed(load);
}

void AppDelegate::webViewWebContentProcessDidTerminate() {
  page_->webProcessEnded();
}

bool AppDelegate::failureCausedByPolicy(const platform::NavigationError& error) {
  if (!error.interruptedByPolicy) return false;
  const bool cancelledHere = page_->takeCancellationByPolicy();
  // A policy also ends loads the shell allowed: WebKit refuses a page's move of the whole window
  // to a data: address, for one. Over the engine's page nothing has changed and it stays; over a
  // status page the load was the engine's own, which must not end without a word.
  if (!cancelledHere && page_->statusPageShowing()) return false;
  log(kKeptAfterPolicyLogLine);
  return true;
}

void AppDelegate::webViewDidFailNavigation(platform::LoadTicket load,
                                           const platform::NavigationError& error) {
  log(kFailLogPrefix + error.localizedDescription);
  page_->failed(load);
  if (failureCausedByPolicy(error)) return;
  showStatusHTML(kPageLoadFailedMessage + error.localizedDescription);
}

void AppDelegate::webViewDidFailProvisionalNavigation(platform::LoadTicket load,
                                                      const platform::NavigationError& error) {
  log(kFailProvisionalLogPrefix + error.localizedDescription);
  page_->failed(load);
  if (failureCausedByPolicy(error)) return;
  showStatusHTML(kEngineUnreachableMessage + error.localizedDescription);
}

void AppDelegate::webViewRunJavaScriptAlertPanel(const std::string& message,
                                                 std::function<void()> completionHandler) {
  platform_.modalAlert().runModal({kAlertTitle, message, {kAlertButton}});
  completionHandler();
}

}  // namespace vonel
