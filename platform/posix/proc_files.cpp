/*
 * Reads a symbolic link into a fixed buffer; readlink adds no terminating NUL, so its return value
 * sets the length.
 */
#include "platform/posix/proc_files.h"

#include <limits.h>
#include <unistd.h>

namespace vonel::platform {

std::string linkTarget(const std::string& path) {
  char target[PATH_MAX] = {};
  const ssize_t length = ::readlink(path.c_str(), target, sizeof target - 1);
  return length > 0 ? std::string(target, static_cast<size_t>(length)) : std::string();
}

}  // namespace vonel::platform
