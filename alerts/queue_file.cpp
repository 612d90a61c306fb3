#include "alerts/queue_file.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <memory>
#include <string_view>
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

struct DirectoryCloser {
  void operator()(DIR* directory) const { ::closedir(directory); }
};
using DirectoryHandle = std::unique_ptr<DIR, DirectoryCloser>;

enum class ReadStatus { Missing, Failed, Read };

struct ReadResult {
  ReadStatus status = ReadStatus::Failed;
  std::string text;
};

// Reads from `offset` to the end. Non-blocking open: a FIFO or device planted at the path must not
// stall the main loop.
ReadResult readRegularFile(const std::string& path, std::uint64_t offset = 0) {
  FileDescriptor fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
  if (!fd.valid()) return {errno == ENOENT ? ReadStatus::Missing : ReadStatus::Failed, {}};
  struct stat info {};
  if (::fstat(fd.get(), &info) != 0 || !S_ISREG(info.st_mode)) return {};

  ReadResult result{ReadStatus::Read, {}};
  const auto size = static_cast<std::uint64_t>(info.st_size);
  if (size > offset) result.text.reserve(static_cast<size_t>(size - offset));
  char buffer[65536];
  auto position = static_cast<off_t>(offset);
  for (;;) {
    const ssize_t n = ::pread(fd.get(), buffer, sizeof buffer, position);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return {};
    if (n == 0) break;
    result.text.append(buffer, static_cast<size_t>(n));
    position += n;
  }
  return result;
}

// Puts an empty queue back; a queue the engine created meanwhile is never replaced.
void createEmptyQueueIfMissing(const std::string& path) {
  FileDescriptor fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666));
}

// The bytes up to and including the last line break; what follows may be a line still being
// written.
size_t completeLinesLength(std::string_view text) {
  const std::vector<QueueLine> lines = splitQueueLines(text);
  return static_cast<size_t>(lines.back().bytes.data() - text.data());
}

}  // namespace

std::string queueFilePath(const std::string& dataDirectory) {
  return dataDirectory + "/" + kQueueFileName;
}

std::string claimedQueueFilePath(const std::string& dataDirectory) {
  return dataDirectory + "/" + kClaimedQueueFileName;
}

std::string claimedQueueFilePath(const std::string& dataDirectory, std::uint64_t handedOut) {
  return claimedQueueFilePath(dataDirectory) + "." + std::to_string(handedOut);
}

std::optional<std::uint64_t> handedOutLengthOfClaimedName(const std::string& fileName) {
  const std::string_view name(fileName);
  const std::string_view plain(kClaimedQueueFileName);
  if (name == plain) return 0;
  if (!name.starts_with(plain) || name.size() < plain.size() + 2 || name[plain.size()] != '.')
    return std::nullopt;
  const std::string_view digits = name.substr(plain.size() + 1);
  if (!std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; }))
    return std::nullopt;
  std::uint64_t length = 0;
  const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), length);
  if (error != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
  return length;
}

std::optional<std::vector<std::string>> claimedFileNames(const std::string& dataDirectory) {
  DirectoryHandle directory(::opendir(dataDirectory.c_str()));
  if (!directory) {
    if (errno == ENOENT || errno == ENOTDIR) return std::vector<std::string>{};
    return std::nullopt;
  }
  std::vector<std::string> names;
  while (const dirent* entry = ::readdir(directory.get())) {
    std::string name = entry->d_name;
    if (handedOutLengthOfClaimedName(name)) names.push_back(std::move(name));
  }
  // The claimed file without a length is the newest: it is made only once none is left.
  std::stable_partition(names.begin(), names.end(),
                        [](const std::string& name) { return name != kClaimedQueueFileName; });
  return names;
}

TakenQueue finishClaim(const std::string& dataDirectory, const std::string& fileName) {
  const std::optional<std::uint64_t> handedOut = handedOutLengthOfClaimedName(fileName);
  if (!handedOut) return {};
  const std::string path = dataDirectory + "/" + fileName;
  ReadResult read = readRegularFile(path, *handedOut);
  if (read.status == ReadStatus::Missing) return {};
  if (read.status == ReadStatus::Failed) return {TakeStatus::Blocked, {}};
  // Removed before anything is dispatched: a file that stayed would be dispatched again.
  if (::unlink(path.c_str()) != 0) return {TakeStatus::Blocked, {}};
  return {TakeStatus::Taken, std::move(read.text)};
}

std::string claimQueue(const std::string& dataDirectory) {
  const std::string queue = queueFilePath(dataDirectory);
  const std::string claimed = claimedQueueFilePath(dataDirectory);
  const ReadResult queued = readRegularFile(queue);
  if (queued.status != ReadStatus::Read || isBlankText(queued.text)) return {};
  if (::rename(queue.c_str(), claimed.c_str()) != 0) return {};
  createEmptyQueueIfMissing(queue);

  // Read again: lines may have been appended between the first read and the rename.
  ReadResult read = readRegularFile(claimed);
  if (read.status != ReadStatus::Read) return {};
  const size_t complete = completeLinesLength(read.text);
  // Recorded before anything is dispatched: without the length the next drain reads the file
  // whole, which would repeat these lines.
  if (::rename(claimed.c_str(), claimedQueueFilePath(dataDirectory, complete).c_str()) != 0)
    return {};
  read.text.resize(complete);
  return std::move(read.text);
}

std::vector<std::string> drainQueueFile(const std::string& dataDirectory) {
  const std::optional<std::vector<std::string>> leftovers = claimedFileNames(dataDirectory);
  if (!leftovers) return {};
  std::vector<std::string> texts;
  for (const std::string& name : *leftovers) {
    TakenQueue taken = finishClaim(dataDirectory, name);
    // A claimed file that stays would be overwritten by the next claim's rename.
    if (taken.status == TakeStatus::Blocked) return texts;
    if (!taken.text.empty()) texts.push_back(std::move(taken.text));
  }
  std::string claimedLines = claimQueue(dataDirectory);
  if (!claimedLines.empty()) texts.push_back(std::move(claimedLines));
  return texts;
}

}  // namespace vonel::alerts
