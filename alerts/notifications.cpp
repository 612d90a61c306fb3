// Placeholder until this subsystem is built.
#include "app/app_delegate.h"

namespace vonel {

void AppDelegate::setupNativeNotifications() {}

}  // namespace vonel
