#include "platform/posix/exclusive_file_lock.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

namespace vonel::platform {

ExclusiveFileLock::~ExclusiveFileLock() {
  if (fd_ >= 0) ::close(fd_);
}

namespace {

// Opens the lock file: a regular file, created if missing, never through a link. -1 with errno
// set; ENOTSUP for an entry that opened but is not a regular file.
int openLockFile(const std::string& path) {
  // Read-only is enough for flock; non-blocking so that a FIFO planted at the path cannot stall.
  const int fd = ::open(path.c_str(),
                        O_RDONLY | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY, 0600);
  if (fd < 0) return -1;
  struct stat info {};
  if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
    ::close(fd);
    errno = ENOTSUP;
    return -1;
  }
  return fd;
}

// A link, FIFO, directory or the like at the lock's name: never a lock any Vonel took (they open
// regular files only), so it is moved aside and a lock file made in its place.
std::string moveAside(const std::string& path) {
  struct stat planted {};
  if (::lstat(path.c_str(), &planted) != 0 || S_ISREG(planted.st_mode)) return {};
  const std::string aside = path + ".planted-" + std::to_string(planted.st_ino);
  if (::renameat2(AT_FDCWD, path.c_str(), AT_FDCWD, aside.c_str(), RENAME_NOREPLACE) != 0)
    return {};
  struct stat moved {};
  if (::lstat(aside.c_str(), &moved) == 0 &&
      (moved.st_dev != planted.st_dev || moved.st_ino != planted.st_ino)) {
    // Another Vonel put its lock there in between: it goes back.
    ::renameat2(AT_FDCWD, aside.c_str(), AT_FDCWD, path.c_str(), RENAME_NOREPLACE);
    return {};
  }
  return aside;
}

}  // namespace

ExclusiveFileLock::Result ExclusiveFileLock::tryAcquire(const std::string& path) {
  if (fd_ >= 0) return Result::Held;
  movedAside_.clear();
  int fd = openLockFile(path);
  if (fd < 0 && (errno == ELOOP || errno == EISDIR || errno == ENOTSUP || errno == ENXIO)) {
    movedAside_ = moveAside(path);
    if (!movedAside_.empty()) fd = openLockFile(path);
  }
  if (fd < 0) {
    error_ = errno == ENOTSUP ? "not a regular file" : std::strerror(errno);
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
