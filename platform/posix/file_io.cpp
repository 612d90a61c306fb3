/*
 * Wraps POSIX file calls so that their outcome comes back as a status, an errno or an empty
 * optional. FileDescriptor owns one descriptor and closes it when destroyed, so the early returns
 * below leak nothing. openRegularFile hands that ownership to its caller inside OpenedFile, while
 * fileSize, readAt and readUpTo borrow a plain number and leave it open. readAt takes its own
 * offset, but readUpTo moves the position stored with the open file. The functions that take a
 * path open and close what they need themselves.
 */
#include "platform/posix/file_io.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <utility>

namespace vonel::platform {

namespace {

constexpr mode_t kNewFileMode = 0666;
constexpr mode_t kPrivateFileMode = 0600;

struct FolderCloser {
  void operator()(DIR* folder) const { ::closedir(folder); }
};

}  // namespace

// Closes the descriptor held so far, then takes the other one; release() leaves the source at -1,
// so its destructor closes nothing. Without the self check, moving an object onto itself would
// close the descriptor and keep its dead number.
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

// Opens first and checks the type on the descriptor, so the file that was checked is the one
// handed out even if the path changes in between. O_NONBLOCK keeps a FIFO without a writer from
// stalling the open before that check.
OpenedFile openRegularFile(const std::string& path) {
  OpenedFile opened;
  // A link is never followed: a name in the data directory must not lead out of it.
  opened.fd = FileDescriptor(
      ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY | O_NOFOLLOW));
  if (!opened.fd.valid()) {
    // O_NOFOLLOW makes a link in the last path component fail with ELOOP, which is why that errno
    // counts as a wrong file type and not as a failure.
    opened.status = errno == ENOENT  ? OpenStatus::Missing
                    : errno == ELOOP ? OpenStatus::NotRegular
                                     : OpenStatus::Failed;
    opened.error = std::strerror(errno);
    return opened;
  }
  struct stat info {};
  // The status is still Failed here, its default, so this branch sets only the error text.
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

// A short read is continued at offset + filled: with offset 100 and maxBytes 10, a first read of 4
// bytes is followed by one at 104 for the other 6. The end of the file shortens the result, and an
// offset at or past it gives an empty string, not nullopt.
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

std::optional<std::string> readUpTo(int fd, std::size_t limit) {
  constexpr std::size_t kReadPiece = 4096;
  std::string text;
  while (text.size() < limit) {
    const std::size_t at = text.size();
    // Grows by one piece at most, so a limit of 5000 allows reads of 4096 and then 904 bytes.
    text.resize(at + std::min(kReadPiece, limit - at));
    const ssize_t n = ::read(fd, text.data() + at, text.size() - at);
    // Cuts the text back to what arrived; an error counts as 0 bytes, so a retry after EINTR
    // starts at the same place.
    text.resize(at + static_cast<std::size_t>(std::max<ssize_t>(n, 0)));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::nullopt;
    if (n == 0) break;
  }
  return text;
}

int renameWithoutReplacing(const std::string& from, const std::string& to) {
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return 0;
  // These two errors select the fallback. Others, EEXIST among them, are the answer to the caller.
  if (errno != EINVAL && errno != ENOSYS) return errno;
  // A file system without the flag: look first, then rename.
  struct stat info {};
  if (::lstat(to.c_str(), &info) == 0) return EEXIST;
  return ::rename(from.c_str(), to.c_str()) == 0 ? 0 : errno;
}

// O_EXCL makes the open fail when the name exists, even as a dangling link, so existing content
// stays untouched. The outcome is not reported.
void createFileIfMissing(const std::string& path) {
  FileDescriptor fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, kNewFileMode));
}

bool removeFile(const std::string& path) {
  return ::unlink(path.c_str()) == 0 || errno == ENOENT;
}

std::optional<std::vector<std::string>> folderNames(const std::string& folder) {
  std::unique_ptr<DIR, FolderCloser> listing(::opendir(folder.c_str()));
  if (!listing) {
    if (errno == ENOENT || errno == ENOTDIR) return std::vector<std::string>{};
    return std::nullopt;
  }
  std::vector<std::string> names;
  while (const dirent* entry = ::readdir(listing.get())) {
    std::string name = entry->d_name;
    if (name != "." && name != "..") names.push_back(std::move(name));
  }
  return names;
}

AppendResult appendToOwnFile(const std::string& path, const std::string& text) {
  // /tmp is shared by every user: a link planted at the path must not redirect our writes, a
  // FIFO or device there must neither block the open nor take the line, and a file someone else
  // made there (which they can read) gets nothing.
  FileDescriptor fd(::open(path.c_str(),
                           O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC,
                           kPrivateFileMode));
  // With O_NONBLOCK, opening a FIFO for writing while nobody reads it gives ENXIO.
  if (!fd.valid())
    return errno == ELOOP || errno == EISDIR || errno == EACCES || errno == ENXIO
               ? AppendResult::NotOurs
               : AppendResult::Failed;
  struct stat info {};
  // The mode passed to open applies to a new file only, so an existing one has to prove its type
  // and owner here, before the first byte is written.
  if (::fstat(fd.get(), &info) != 0 || !S_ISREG(info.st_mode) || info.st_uid != ::geteuid())
    return AppendResult::NotOurs;
  size_t written = 0;
  while (written < text.size()) {
    // After a partial write the rest follows in another call, and O_APPEND places each call at the
    // current end of the file.
    const ssize_t n = ::write(fd.get(), text.data() + written, text.size() - written);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    written += static_cast<size_t>(n);
  }
  return AppendResult::Written;
}

}  // namespace vonel::platform
