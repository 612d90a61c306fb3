#include "platform/posix/process_handle.h"

#include <poll.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <utility>

namespace vonel::platform {

ProcessHandle ProcessHandle::open(const ProcessIdentity& who) {
  if (who.pid <= 0) return {};
  // PIDFD_NONBLOCK is not needed: the handle is only polled and signalled, never waited on.
  const int fd = static_cast<int>(::syscall(SYS_pidfd_open, static_cast<pid_t>(who.pid), 0));
  if (fd < 0) return {};
  ProcessHandle handle(who, fd);
  // The pidfd pins the process it was opened on: checked after opening, the identity holds for
  // as long as the handle does.
  const auto now = readProcess(who.pid);
  if (!now || now->startTime != who.startTime) return {};
  return handle;
}

ProcessHandle::ProcessHandle(ProcessHandle&& other) noexcept
    : who_(other.who_), fd_(std::exchange(other.fd_, -1)) {}

ProcessHandle& ProcessHandle::operator=(ProcessHandle&& other) noexcept {
  if (this != &other) {
    close();
    who_ = other.who_;
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

ProcessHandle::~ProcessHandle() {
  close();
}

void ProcessHandle::close() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

bool ProcessHandle::signal(int signal) const {
  return fd_ >= 0 && ::syscall(SYS_pidfd_send_signal, fd_, signal, nullptr, 0) == 0;
}

bool ProcessHandle::ended() const {
  if (fd_ < 0) return true;
  pollfd readable{fd_, POLLIN, 0};
  return ::poll(&readable, 1, 0) > 0;
}

}  // namespace vonel::platform
