#include "alerts/queue_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <optional>
#include <utility>

#include "alerts/queue_lines.h"

namespace vonel::alerts {

namespace {

class FileDescriptor {
 public:
  explicit FileDescriptor(int fd) : fd_(fd) {}
  FileDescriptor(const FileDescriptor&) = delete;
  FileDescriptor& operator=(const FileDescriptor&) = delete;
  ~FileDescriptor() {
    if (fd_ >= 0) ::close(fd_);
  }
  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }

 private:
  int fd_;
};

enum class ReadStatus { Missing, Failed, Read };

struct ReadResult {
  ReadStatus status = ReadStatus::Failed;
  std::string text;
};

// Non-blocking open: a FIFO or device planted at the path must not stall the main loop.
ReadResult readRegularFile(const std::string& path) {
  FileDescriptor fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
  if (!fd.valid()) return {errno == ENOENT ? ReadStatus::Missing : ReadStatus::Failed, {}};
  struct stat info {};
  if (::fstat(fd.get(), &info) != 0 || !S_ISREG(info.st_mode)) return {};

  ReadResult result{ReadStatus::Read, {}};
  result.text.reserve(static_cast<size_t>(info.st_size));
  char buffer[65536];
  for (;;) {
    const ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return {};
    if (n == 0) break;
    result.text.append(buffer, static_cast<size_t>(n));
  }
  return result;
}

bool exists(const std::string& path) {
  struct stat info {};
  return ::lstat(path.c_str(), &info) == 0;
}

// Puts an empty queue back; a queue the engine created meanwhile is never replaced.
void createEmptyQueueIfMissing(const std::string& path) {
  FileDescriptor fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666));
}

}  // namespace

std::string queueFilePath(const std::string& dataDirectory) {
  return dataDirectory + "/" + kQueueFileName;
}

std::string claimedQueueFilePath(const std::string& dataDirectory) {
  return dataDirectory + "/" + kClaimedQueueFileName;
}

TakenQueue takeClaimedQueue(const std::string& dataDirectory) {
  const std::string path = claimedQueueFilePath(dataDirectory);
  ReadResult read = readRegularFile(path);
  if (read.status == ReadStatus::Missing) return {};
  if (read.status == ReadStatus::Failed) return {TakeStatus::Blocked, {}};
  // Removed before anything is dispatched: a file that stayed would be dispatched again.
  if (::unlink(path.c_str()) != 0) return {TakeStatus::Blocked, {}};
  return {TakeStatus::Taken, std::move(read.text)};
}

bool claimQueue(const std::string& dataDirectory) {
  const std::string queue = queueFilePath(dataDirectory);
  const std::string claimed = claimedQueueFilePath(dataDirectory);
  // A rename onto a claimed file that still waits would overwrite it.
  if (exists(claimed)) return false;
  const ReadResult read = readRegularFile(queue);
  if (read.status != ReadStatus::Read || isBlankText(read.text)) return false;
  if (::rename(queue.c_str(), claimed.c_str()) != 0) return false;
  createEmptyQueueIfMissing(queue);
  return true;
}

std::string drainQueueFile(const std::string& dataDirectory) {
  TakenQueue taken = takeClaimedQueue(dataDirectory);
  if (taken.status == TakeStatus::Blocked) return {};
  claimQueue(dataDirectory);
  return std::move(taken.text);
}

}  // namespace vonel::alerts
