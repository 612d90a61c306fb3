// What the log says about the web content process's sandbox.
#pragma once

#include <string>

#include "platform/platform.h"

namespace vonel {

// Confined means another mount namespace or a seccomp filter, and no view of the home
// directory; anything less is reported as not confined, with what was found, so the log never
// claims a sandbox that is not there.
bool isConfined(const platform::ContentConfinement& confinement);
std::string confinementLogLine(const platform::ContentConfinement& confinement);

}  // namespace vonel
