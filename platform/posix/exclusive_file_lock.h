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

  // Creates the lock file if needed and takes the lock without waiting. Busy: another open file
  // (another process) holds it. Failed: the file cannot be opened or is not a regular file;
  // `error()` says why.
  Result tryAcquire(const std::string& path);
  bool held() const { return fd_ >= 0; }
  const std::string& error() const { return error_; }

 private:
  int fd_ = -1;
  std::string error_;
};

}  // namespace vonel::platform
