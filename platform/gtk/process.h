// The engine's process, started through its keeper (platform/keeper/), with GSubprocess.
#pragma once

#include <string>

#include "platform/platform.h"

namespace vonel::platform::gtk {

class GioProcessLauncher : public ProcessLauncher {
 public:
  // `keeperPath` is the keeper executable, PREFIX/libexec/vonel/vonel-keeper.
  explicit GioProcessLauncher(std::string keeperPath) : keeperPath_(std::move(keeperPath)) {}
  std::map<std::string, std::string> environment() override;
  // The keeper runs the engine: output and error go to the null device, standard input is
  // inherited, the engine leads its own process group, and every process it starts stays in the
  // keeper's tree. The keeper has SIGTERM as its parent-death signal, so the tree goes with the
  // shell. Each start is recorded (platform/gtk/recorded_trees.h).
  LaunchResult launch(const ProcessSpec& processSpec) override;
  void stopLeftovers(std::function<void(const LeftoverStop&)> done) override;

 private:
  std::string keeperPath_;
};

}  // namespace vonel::platform::gtk
