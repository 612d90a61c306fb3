// Placeholder until this subsystem is built.
#include "app/app_delegate.h"

namespace vonel {

void AppDelegate::checkHealth(std::function<void(bool)>) {}
void AppDelegate::ensureBackendAndLoad() {}
void AppDelegate::waitForServer(int64_t) {}
void AppDelegate::loadHome() {}

}  // namespace vonel
