#pragma once

#include "platform/platform.h"

namespace vonel::platform::gtk {

class GioProcessLauncher : public ProcessLauncher {
 public:
  std::map<std::string, std::string> environment() override;
  LaunchResult launch(const ProcessSpec& spec) override;
};

}  // namespace vonel::platform::gtk
