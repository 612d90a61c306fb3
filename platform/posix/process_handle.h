// A handle on one process for good: its id, its start time and a pidfd, held together and
// closed together. Opened only on the process the identity names, so a signal sent through it
// never reaches a process that was handed the same id later.
#pragma once

#include "platform/posix/proc_reader.h"

namespace vonel::platform {

class ProcessHandle {
 public:
  // A handle on exactly `who`; an empty one when it is gone or its id names another process now.
  static ProcessHandle open(const ProcessIdentity& who);

  ProcessHandle() = default;
  ProcessHandle(ProcessHandle&& other) noexcept;
  ProcessHandle& operator=(ProcessHandle&& other) noexcept;
  ProcessHandle(const ProcessHandle&) = delete;
  ProcessHandle& operator=(const ProcessHandle&) = delete;
  ~ProcessHandle();

  explicit operator bool() const { return fd_ >= 0; }
  const ProcessIdentity& identity() const { return who_; }
  // False for an empty handle or when the kernel refused (the process has been reaped).
  bool signal(int signal) const;
  // True once the process has ended (also before it is reaped), and for an empty handle.
  bool ended() const;

 private:
  ProcessHandle(const ProcessIdentity& who, int fd) : who_(who), fd_(fd) {}
  void close();

  ProcessIdentity who_;
  int fd_ = -1;
};

}  // namespace vonel::platform
