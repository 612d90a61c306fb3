// Placeholder until the desktop banner is built.
#include "platform/gtk/banner.h"

namespace vonel::platform::gtk {
std::shared_ptr<BannerPanel> GtkBannerFactory::createPanel(const Rect&) {
  return nullptr;
}
double PangoTextMeasurer::boundingHeight(const std::string&, double, double, double, FontWeight) {
  return 0;
}
bool CanberraSound::play(const std::string&) {
  return false;
}
}  // namespace vonel::platform::gtk
