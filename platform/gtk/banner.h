// The desktop banner's panel.
#pragma once

#include "platform/platform.h"

namespace vonel::platform::gtk {

// Undecorated override-redirect windows drawn with cairo: they never take the focus, stay above
// normal windows, show on every workspace and land exactly where they are placed.
class GtkBannerFactory : public BannerFactory {
 public:
  std::shared_ptr<BannerPanel> createPanel(const Rect& contentRect) override;
};

}  // namespace vonel::platform::gtk
