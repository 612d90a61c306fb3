#include "alerts/queue_file.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string_view>
#include <utility>

namespace vonel::alerts {

namespace {

constexpr std::string_view kClaimedPrefix = ".notify_queue.jsonl.claimed-";
constexpr std::string_view kLegacyClaimedName = ".notify_queue.jsonl.claimed";

struct DirectoryCloser {
  void operator()(DIR* directory) const { ::closedir(directory); }
};
using DirectoryHandle = std::unique_ptr<DIR, DirectoryCloser>;

// Plain decimal digits only: no sign, no spaces, nothing after them.
std::optional<std::uint64_t> decimal(std::string_view digits) {
  if (digits.empty()) return std::nullopt;
  if (!std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; }))
    return std::nullopt;
  std::uint64_t value = 0;
  const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  if (error != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
  return value;
}

}  // namespace

FileDescriptor& FileDescriptor::operator=(FileDescriptor&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = other.release();
  }
  return *this;
}

FileDescriptor::~FileDescriptor() {
  if (fd_ >= 0) ::close(fd_);
}

int FileDescriptor::release() {
  return std::exchange(fd_, -1);
}

std::string queueFilePath(const std::string& dataDirectory) {
  return dataDirectory + "/" + kQueueFileName;
}

std::string claimedFileName(std::uint64_t serial, std::uint64_t delivered) {
  return std::string(kClaimedPrefix) + std::to_string(serial) + "." + std::to_string(delivered);
}

bool isQueueFileName(const std::string& fileName) {
  return fileName == kQueueFileName || parseClaimedFileName(fileName).has_value();
}

std::optional<ClaimedName> parseClaimedFileName(const std::string& fileName) {
  const std::string_view name(fileName);
  if (name.starts_with(kClaimedPrefix)) {
    const std::string_view rest = name.substr(kClaimedPrefix.size());
    const size_t dot = rest.find('.');
    if (dot == std::string_view::npos) return std::nullopt;
    const auto serial = decimal(rest.substr(0, dot));
    const auto delivered = decimal(rest.substr(dot + 1));
    if (!serial || !delivered) return std::nullopt;
    return ClaimedName{*serial, *delivered, false};
  }
  if (name == kLegacyClaimedName) return ClaimedName{0, 0, true};
  if (name.starts_with(kLegacyClaimedName) && name.size() > kLegacyClaimedName.size() + 1 &&
      name[kLegacyClaimedName.size()] == '.') {
    const auto delivered = decimal(name.substr(kLegacyClaimedName.size() + 1));
    if (!delivered) return std::nullopt;
    return ClaimedName{0, *delivered, true};
  }
  return std::nullopt;
}

OpenedFile openRegularFile(const std::string& path) {
  OpenedFile opened;
  // A link is never followed: a name in the data directory must not lead out of it.
  opened.fd = FileDescriptor(
      ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY | O_NOFOLLOW));
  if (!opened.fd.valid()) {
    opened.status = errno == ENOENT  ? OpenStatus::Missing
                    : errno == ELOOP ? OpenStatus::NotRegular
                                     : OpenStatus::Failed;
    opened.error = std::strerror(errno);
    return opened;
  }
  struct stat info {};
  if (::fstat(opened.fd.get(), &info) != 0) {
    opened.error = std::strerror(errno);
    opened.fd = FileDescriptor();
    return opened;
  }
  if (!S_ISREG(info.st_mode)) {
    opened.status = OpenStatus::NotRegular;
    opened.fd = FileDescriptor();
    return opened;
  }
  opened.status = OpenStatus::Opened;
  opened.size = static_cast<std::uint64_t>(info.st_size);
  return opened;
}

std::optional<std::uint64_t> fileSize(int fd) {
  struct stat info {};
  if (::fstat(fd, &info) != 0) return std::nullopt;
  return static_cast<std::uint64_t>(info.st_size);
}

std::optional<std::string> readAt(int fd, std::uint64_t offset, std::size_t maxBytes) {
  std::string text(maxBytes, '\0');
  size_t filled = 0;
  while (filled < maxBytes) {
    const ssize_t n =
        ::pread(fd, text.data() + filled, maxBytes - filled, static_cast<off_t>(offset + filled));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::nullopt;
    if (n == 0) break;
    filled += static_cast<size_t>(n);
  }
  text.resize(filled);
  return text;
}

int renameWithoutReplacing(const std::string& from, const std::string& to) {
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return 0;
  if (errno != EINVAL && errno != ENOSYS) return errno;
  // A file system without the flag: look first, then rename.
  struct stat info {};
  if (::lstat(to.c_str(), &info) == 0) return EEXIST;
  return ::rename(from.c_str(), to.c_str()) == 0 ? 0 : errno;
}

void createEmptyQueueIfMissing(const std::string& path) {
  FileDescriptor fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666));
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
    if (parseClaimedFileName(name)) names.push_back(std::move(name));
  }
  return names;
}

}  // namespace vonel::alerts
