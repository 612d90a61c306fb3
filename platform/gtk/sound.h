// The shell's sounds, played as freedesktop event sounds.
#pragma once

#include "platform/platform.h"

namespace vonel::platform::gtk {

// Event sounds through libcanberra; silent when there is no sound server or device.
class CanberraSound : public Sound {
 public:
  bool play(const std::string& name) override;
};

}  // namespace vonel::platform::gtk
