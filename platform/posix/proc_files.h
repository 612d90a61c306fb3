#pragma once
// Small reads of /proc and other kernel-made files, shared by the process queries.
#include <string>

namespace vonel::platform {

// Where the symbolic link at `path` points (a /proc/PID/exe or ns/ link), or "" when it
// cannot be read.
std::string linkTarget(const std::string& path);

}  // namespace vonel::platform
