#pragma once

#include "platform/platform.h"

namespace vonel::platform::gtk {

class GtkBannerFactory : public BannerFactory {
 public:
  std::shared_ptr<BannerPanel> createPanel(const Rect& contentRect) override;
};

class PangoTextMeasurer : public TextMeasurer {
 public:
  double boundingHeight(const std::string& text, double width, double height, double fontSize,
                        FontWeight weight) override;
};

class CanberraSound : public Sound {
 public:
  bool play(const std::string& name) override;
};

}  // namespace vonel::platform::gtk
