// Child processes through GSubprocess.
#pragma once

#include "platform/platform.h"

namespace vonel::platform::gtk {

class GioProcessLauncher : public ProcessLauncher {
 public:
  std::map<std::string, std::string> environment() override;
  // Output and error go to the null device, standard input is inherited, and the child is
  // reaped as soon as it exits. The child leads its own process group and has SIGTERM as its
  // parent-death signal.
  LaunchResult launch(const ProcessSpec& processSpec) override;
};

}  // namespace vonel::platform::gtk
