// The plain file operations of the logic (the alert queue's files, the diagnostic log), so that
// no logic file includes a system header: opening without following a link, positioned reads,
// renames that never replace, listing a folder, appending to a file of the user's own.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace vonel::platform {

class FileDescriptor {
 public:
  FileDescriptor() = default;
  explicit FileDescriptor(int fd) : fd_(fd) {}
  FileDescriptor(FileDescriptor&& other) noexcept : fd_(other.release()) {}
  FileDescriptor& operator=(FileDescriptor&& other) noexcept;
  FileDescriptor(const FileDescriptor&) = delete;
  FileDescriptor& operator=(const FileDescriptor&) = delete;
  ~FileDescriptor();
  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  int release();

 private:
  int fd_ = -1;
};

enum class OpenStatus { Opened, Missing, NotRegular, Failed };

struct OpenedFile {
  OpenStatus status = OpenStatus::Failed;
  FileDescriptor fd;
  std::uint64_t size = 0;
  std::string error;  // for Failed
};

// Opens for reading without following a link or blocking on a FIFO or device, and only keeps a
// regular file (a link is NotRegular).
OpenedFile openRegularFile(const std::string& path);
// The current size of an open file; none when it cannot be asked.
std::optional<std::uint64_t> fileSize(int fd);
// Up to `maxBytes` from `offset`; none on a read error.
std::optional<std::string> readAt(int fd, std::uint64_t offset, std::size_t maxBytes);
// What `fd` gives from where it stands until its end (a pipe: until its writers close it), up to
// `limit` bytes; none on a read error.
std::optional<std::string> readUpTo(int fd, std::size_t limit);

// Renames without replacing anything at `to`; 0 or the errno of the failure.
int renameWithoutReplacing(const std::string& from, const std::string& to);
// Makes an empty file (mode 0666 before the umask) unless something is at `path` already.
void createFileIfMissing(const std::string& path);
// True when `path` is gone afterwards (removed now, or missing already).
bool removeFile(const std::string& path);
// The names in `folder` other than "." and ".."; an empty list when it is missing or not a
// folder, none when it cannot be listed.
std::optional<std::vector<std::string>> folderNames(const std::string& folder);

enum class AppendResult { Written, NotOurs, Failed };
// Appends `text` (with one write call where the kernel allows); never follows a symbolic link at
// `path`, never blocks on opening and writes only to a regular file that belongs to this user
// (creating it with mode 0600). NotOurs: something else is at the path, nothing was written.
AppendResult appendToOwnFile(const std::string& path, const std::string& text);

}  // namespace vonel::platform
