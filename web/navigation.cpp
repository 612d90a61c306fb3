// Placeholder until this subsystem is built.
#include "app/app_delegate.h"

namespace vonel {

void AppDelegate::webViewDidFinishNavigation() {}
void AppDelegate::webViewDidFailNavigation(const platform::NavigationError&) {}
void AppDelegate::webViewDidFailProvisionalNavigation(const platform::NavigationError&) {}
void AppDelegate::webViewDecidePolicyForNavigationAction(
    const platform::NavigationAction&, std::function<void(platform::NavigationPolicy)> handler) {
  handler(platform::NavigationPolicy::Allow);
}
void AppDelegate::webViewCreateWebViewForNavigationAction(const platform::NavigationAction&) {}
void AppDelegate::webViewRunJavaScriptAlertPanel(const std::string&, std::function<void()> done) {
  done();
}

}  // namespace vonel
