// The desktop banner: the shell's own alert panel in the top-right corner of a screen.
#include "alerts/banner_layout.h"
#include "app/app_delegate.h"

namespace vonel {

namespace {

std::optional<platform::Screen> bannerScreen(const std::shared_ptr<platform::Window>& window,
                                             platform::Screens& screens) {
  std::optional<platform::Screen> windowScreen;
  if (window) windowScreen = window->screen();
  return banner::chooseScreen(windowScreen, screens.mainScreen(), screens.screens());
}

}  // namespace

void AppDelegate::showDesktopBanner(const std::string& title, const std::string& subtitle,
                                    const std::string& body, std::function<void()> shown,
                                    std::size_t alerts) {
  // Only the copies and a weak reference cross to the main thread; no state is touched here.
  std::weak_ptr<AppDelegate> weakSelf = weak_from_this();
  platform_.mainQueue().async([weakSelf, title, subtitle, body, shown = std::move(shown), alerts] {
    auto self = weakSelf.lock();
    if (!self) return;
    self->buildDesktopBanner(title, subtitle, body, alerts);
    // Told once the banner is up, or once it is known that no screen can show it.
    if (shown) shown();
  });
}

void AppDelegate::buildDesktopBanner(const std::string& title, const std::string& subtitle,
                                     const std::string& alertBody, std::size_t alerts) {
  const std::weak_ptr<AppDelegate> weakSelf = weak_from_this();

  // A banner that replaces one still on screen stands for that one's alerts too: the user has
  // seen none of them, and the newest banner is all that is left to say so.
  const std::size_t standsFor = bannerStandsFor + alerts;
  std::string body = alertBody;
  std::string line = "notify queue: a banner shows " + std::to_string(alerts) +
                     (alerts == 1 ? " alert" : " alerts") + "; the banner on screen stands for " +
                     std::to_string(standsFor);
  if (standsFor > 1) {
    const std::string more = banner::moreAlertsLine(standsFor - 1);
    body += (body.empty() ? "" : "\n") + more;
    line += " (" + more + ")";
  }
  // Every banner is on record with its count: what reached the trader adds up.
  log(line);

  // A new alert ends the current banner at once, without a fade.
  if (bannerDismissWork) bannerDismissWork->cancel();
  if (activeBanner) activeBanner->hide();

  const auto screen = bannerScreen(window, platform_.screens());
  bannerStandsFor = screen ? standsFor : 0;
  if (!screen) return;

  const double measured = platform_.textMeasurer().boundingHeight(
      body, banner::kBodyMeasureWidth, banner::kBodyMeasureHeight, banner::kBodyFontSize,
      platform::FontWeight::Regular);
  const double bodyHeight = banner::bodyHeight(measured);
  const double height = banner::bannerHeight(bodyHeight, !subtitle.empty());
  const platform::Rect frame = banner::bannerFrame(screen->visibleFrame, height);

  auto panel = platform_.bannerFactory().createPanel(frame);
  panel->setContent(banner::bannerContent(title, subtitle, body, height, bodyHeight),
                    [weakSelf](const platform::UserActivation& click) {
                      if (auto owner = weakSelf.lock()) owner->onBannerClicked(click);
                    });
  panel->setFrame(frame);
  panel->showWithoutFocus();
  activeBanner = panel;

  platform_.sound().play(banner::kSoundName);
  panel->animateAlpha(1.0, banner::kFadeSeconds, nullptr);

  bannerDismissWork = platform_.mainQueue().asyncAfter(banner::kDismissAfterSeconds, [weakSelf] {
    if (auto owner = weakSelf.lock()) owner->dismissDesktopBanner();
  });
}

void AppDelegate::dismissDesktopBanner() {
  if (bannerDismissWork) bannerDismissWork->cancel();
  // Clicked or fading: the user has seen it, and the next banner counts afresh.
  bannerStandsFor = 0;
  if (!activeBanner) return;

  auto panel = activeBanner;
  // The completion keeps the panel and this object alive until it has run.
  auto keepAlive = weak_from_this().lock();
  panel->animateAlpha(0.0, banner::kFadeSeconds, [this, keepAlive, panel] {
    panel->hide();
    // A newer banner may have taken the field meanwhile; only this panel is cleared.
    if (activeBanner == panel) activeBanner.reset();
  });
}

void AppDelegate::onBannerClicked(const platform::UserActivation& click) {
  dismissDesktopBanner();
  if (window) window->present(click);
}

}  // namespace vonel
