// Placeholder until the engine launch is built.
#include "platform/gtk/process.h"

namespace vonel::platform::gtk {
std::map<std::string, std::string> GioProcessLauncher::environment() {
  return {};
}
LaunchResult GioProcessLauncher::launch(const ProcessSpec&) {
  return {nullptr, "not built"};
}
}  // namespace vonel::platform::gtk
