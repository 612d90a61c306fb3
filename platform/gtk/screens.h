#pragma once

#include <gdk/gdk.h>

#include "platform/platform.h"

namespace vonel::platform::gtk {

// Monitors of the default display; the primary (else the first) one is the main screen.
class GdkScreens : public Screens {
 public:
  std::optional<Screen> mainScreen() override;
  std::vector<Screen> screens() override;
};

Screen screenFromMonitor(GdkMonitor* monitor);

}  // namespace vonel::platform::gtk
