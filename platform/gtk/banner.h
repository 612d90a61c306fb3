// The desktop banner's panel, its text measurement and its sound.
#pragma once

#include "platform/platform.h"

namespace vonel::platform::gtk {

// Undecorated override-redirect windows drawn with cairo: they never take the focus, stay above
// normal windows, show on every workspace and land exactly where they are placed.
class GtkBannerFactory : public BannerFactory {
 public:
  std::shared_ptr<BannerPanel> createPanel(const Rect& contentRect) override;
};

// Pango with the desktop's interface font family; sizes are in pixels, the shell's points.
class PangoTextMeasurer : public TextMeasurer {
 public:
  double boundingHeight(const std::string& text, double width, double height, double fontSize,
                        FontWeight weight) override;
};

// Event sounds through libcanberra; silent when there is no sound server or device.
class CanberraSound : public Sound {
 public:
  bool play(const std::string& name) override;
};

}  // namespace vonel::platform::gtk
