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
  // The child's whole tree is tracked while it runs (platform/gtk/process_tree.h).
  LaunchResult launch(const ProcessSpec& processSpec) override;
  void stopLeftovers(std::function<void(size_t stopped)> done) override;
};

}  // namespace vonel::platform::gtk
