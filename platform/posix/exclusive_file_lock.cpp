#include "platform/posix/exclusive_file_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace vonel::platform {

ExclusiveFileLock::~ExclusiveFileLock() {
  if (fd_ >= 0) ::close(fd_);
}

ExclusiveFileLock::Result ExclusiveFileLock::tryAcquire(const std::string& path) {
  if (fd_ >= 0) return Result::Held;
  // Read-only is enough for flock; no-follow and non-blocking so that nothing planted at the path
  // redirects or stalls us.
  const int fd = ::open(path.c_str(),
                        O_RDONLY | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY, 0600);
  if (fd < 0) {
    error_ = std::strerror(errno);
    return Result::Failed;
  }
  struct stat info {};
  if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
    ::close(fd);
    error_ = "not a regular file";
    return Result::Failed;
  }
  while (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    if (errno == EINTR) continue;
    const int cause = errno;
    ::close(fd);
    if (cause == EWOULDBLOCK) return Result::Busy;
    error_ = std::strerror(cause);
    return Result::Failed;
  }
  fd_ = fd;
  error_.clear();
  return Result::Held;
}

}  // namespace vonel::platform
