// Placeholder until this subsystem is built.
#include "app/app_delegate.h"

namespace vonel {

void AppDelegate::showDesktopBanner(const std::string&, const std::string&, const std::string&) {}
void AppDelegate::dismissDesktopBanner() {}
void AppDelegate::onBannerClicked() {}

}  // namespace vonel
