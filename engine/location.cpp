// Placeholder until this subsystem is built.
#include "app/app_delegate.h"

namespace vonel {

std::string AppDelegate::resolveBackendDir() {
  return {};
}
std::string AppDelegate::resolvePythonPath() {
  return {};
}
std::string AppDelegate::resolveDataDir() {
  return {};
}

}  // namespace vonel
