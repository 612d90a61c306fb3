// An advisory whole-file lock (flock) held until the object goes away or the process exits.
#pragma once

#include <string>

namespace vonel::platform {

class ExclusiveFileLock {
 public:
  enum class Result { Held, Busy, Failed };

  ExclusiveFileLock() = default;
  ~ExclusiveFileLock();
  ExclusiveFileLock(const ExclusiveFileLock&) = delete;
  ExclusiveFileLock& operator=(const ExclusiveFileLock&) = delete;

  // Creates the lock file if needed and takes the lock without waiting; a link, FIFO, directory
  // or the like at `path` is moved aside first (`movedAside()` names where). Busy: another open
  // file (another process) holds it. Failed: the file cannot be opened or is not a regular file;
  // `error()` says why.
  Result tryAcquire(const std::string& path);
  bool held() const { return fd_ >= 0; }
  const std::string& error() const { return error_; }
  // Where the last tryAcquire moved a planted entry, or empty.
  const std::string& movedAside() const { return movedAside_; }

 private:
  int fd_ = -1;
  std::string error_;
  std::string movedAside_;
};

}  // namespace vonel::platform
