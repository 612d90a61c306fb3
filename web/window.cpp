#include "app/app_delegate.h"
#include "web/page_state.h"
#include "web/status_page.h"
#include "web/window_geometry.h"

namespace vonel {

namespace {
constexpr platform::Color kWindowBackground{0.043, 0.059, 0.09, 1.0};
// Title bars may hide it, but window managers, task lists and switchers name the window by it.
constexpr const char* kWindowTitle = "Vonel";
}  // namespace

void AppDelegate::setupWindow() {
  std::optional<platform::Rect> mainVisibleFrame;
  if (auto screen = platform_.screens().mainScreen()) mainVisibleFrame = screen->visibleFrame;
  const platform::Rect content = mainWindowContentRect(mainVisibleFrame);

  auto& factory = platform_.windowFactory();
  window = factory.createWindow(content);
  window->setTitle(kWindowTitle);
  window->setDarkAppearance();
  window->setBackgroundColor(kWindowBackground);

  platform::WebViewConfiguration configuration;
  configuration.developerExtrasEnabled = true;
  configuration.sandboxed = true;
  webView = factory.createWebView(configuration);
  webView->setEventHandler(this);
  page_->attach(webView);

  window->setContentView(*webView);
  window->present(std::nullopt);
}

void AppDelegate::showStatusHTML(const std::string& message) {
  page_->showStatus(statusPageHTML(message));
}

void AppDelegate::reloadPage() {
  if (!webView) return;
  // Reloading the shell's own page would only show it again: start the engine path instead.
  if (page_->statusPageShowing()) {
    retryStartup();
    return;
  }
  webView->reloadBypassingCache();
}

}  // namespace vonel
