/*
 * Stores small text records in a private folder and checks whether a process carries a given
 * token. openRecordFolder comes first: the write, read and list functions work relative to its
 * descriptor, so they stay in the folder that was checked even if its path is later replaced. The
 * caller owns that descriptor and closes it. Token creation, the token format check and the
 * environment search need no folder.
 */
#include "platform/posix/engine_record.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>

#include "platform/posix/proc_reader.h"

namespace vonel::platform {

namespace {

constexpr const char* kFolderName = "/vonel-engine";
constexpr const char* kRunUserPrefix = "/run/user/";
constexpr mode_t kFolderMode = 0700;
constexpr mode_t kFileMode = 0600;
constexpr size_t kTokenBytes = 16;
constexpr size_t kMaxRecordSize = 4096;
constexpr const char* kTemporarySuffix = ".tmp";

std::string describeOwner(const struct stat& info) {
  char mode[8];
  // The mask keeps the setuid, setgid and sticky bits as well, so four octal digits are enough.
  std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(info.st_mode & 07777));
  return "owned by uid " + std::to_string(info.st_uid) + ", mode " + mode;
}

bool ownRegularFile(const struct stat& info) {
  // Others may read the file but not write it: 0644 passes, 0664 does not.
  return S_ISREG(info.st_mode) && info.st_uid == ::getuid() && (info.st_mode & 0022) == 0;
}

}  // namespace

std::string engineRecordFolder(const std::string& runtimeDir, uint32_t uid) {
  // A relative value is treated like an empty one: "run" with uid 1000 gives
  // /run/user/1000/vonel-engine.
  if (!runtimeDir.empty() && runtimeDir.front() == '/') return runtimeDir + kFolderName;
  return kRunUserPrefix + std::to_string(uid) + kFolderName;
}

RecordFolder openRecordFolder(const std::string& path, bool create) {
  // An existing entry is no error here, since the checks below decide whether it can be used.
  if (create && ::mkdir(path.c_str(), kFolderMode) != 0 && errno != EEXIST)
    return {-1, "cannot be made"};
  const int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return {-1, errno == ENOENT ? "is missing" : "is not a folder that can be opened"};
  struct stat info {};
  std::string problem;
  // Checking the open descriptor rather than the path ties the answer to the very folder that is
  // returned.
  if (::fstat(fd, &info) != 0)
    problem = "cannot be examined";
  else if (info.st_uid != ::getuid() || (info.st_mode & 07777) != kFolderMode)
    problem = "is " + describeOwner(info) + ", not the user's own with mode 0700";
  if (problem.empty()) return {fd, {}};
  ::close(fd);
  return {-1, problem};
}

std::string makeEngineToken() {
  unsigned char bytes[kTokenBytes];
  size_t got = 0;
  while (got < sizeof bytes) {
    // The kernel may deliver fewer bytes than asked for; a call that yields none leaves `got`
    // unchanged and is repeated.
    const ssize_t n = ::getrandom(bytes + got, sizeof bytes - got, 0);
    if (n > 0) got += static_cast<size_t>(n);
  }
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string token;
  for (const unsigned char byte : bytes) {
    // High half first, keeping leading zeros: byte 0x0a becomes "0a", so 16 bytes always give 32
    // digits.
    token += kDigits[byte >> 4];
    token += kDigits[byte & 0xf];
  }
  return token;
}

bool isEngineToken(const std::string& text) {
  return text.size() == kTokenBytes * 2 && std::all_of(text.begin(), text.end(), [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
         });
}

bool writeRecordFile(int folder, const std::string& name, const std::string& text) {
  // A leftover temporary file is removed first, because O_EXCL refuses an existing name. The
  // record's own name changes only by the rename, so a reader finds the old text or the whole new
  // one.
  const std::string temporary = name + kTemporarySuffix;
  ::unlinkat(folder, temporary.c_str(), 0);
  const int fd = ::openat(folder, temporary.c_str(),
                          O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, kFileMode);
  if (fd < 0) return false;
  // A short write counts as failure, and the partial file is removed below.
  const bool whole = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  ::close(fd);
  if (whole && ::renameat(folder, temporary.c_str(), folder, name.c_str()) == 0) return true;
  ::unlinkat(folder, temporary.c_str(), 0);
  return false;
}

std::optional<std::string> readRecordFile(int folder, const std::string& name) {
  // O_NONBLOCK keeps the open from waiting for a writer if the name is a FIFO; the regular file
  // check then rejects it.
  const int fd = ::openat(folder, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  struct stat info {};
  std::optional<std::string> text;
  if (::fstat(fd, &info) == 0 && ownRegularFile(info) &&
      static_cast<size_t>(info.st_size) <= kMaxRecordSize) {
    std::string buffer(kMaxRecordSize, '\0');
    const ssize_t n = ::read(fd, buffer.data(), buffer.size());
    // An empty file gives an empty string, which differs from the nullopt of a refused or
    // unreadable one.
    if (n >= 0) text = buffer.substr(0, static_cast<size_t>(n));
  }
  ::close(fd);
  return text;
}

std::vector<std::string> recordNames(int folder) {
  std::vector<std::string> names;
  // closedir closes the descriptor it was given, so a duplicate is used to keep the caller's open.
  // Both share one read position, hence the rewind before listing.
  const int listingFd = ::dup(folder);
  if (listingFd < 0) return names;
  DIR* listing = ::fdopendir(listingFd);
  if (!listing) {
    ::close(listingFd);
    return names;
  }
  ::rewinddir(listing);
  while (const dirent* entry = ::readdir(listing)) {
    const std::string name = entry->d_name;
    // Names are not filtered further, so a leftover temporary file is listed too.
    if (name != "." && name != "..") names.push_back(name);
  }
  ::closedir(listing);
  return names;
}

bool environmentHasToken(int64_t pid, const std::string& variable, const std::string& token) {
  const auto read = processEnvironment(pid);
  if (!read) return false;
  const std::string& environ = *read;
  // A whole entry: at the start or after the NUL that ends the one before.
  const std::string entry = variable + "=" + token;
  // For A=1, both "BA=1" and "A=12" contain the text but fail a boundary test; the search then
  // resumes one character on.
  for (size_t at = environ.find(entry); at != std::string::npos; at = environ.find(entry, at + 1)) {
    const size_t end = at + entry.size();
    const bool starts = at == 0 || environ[at - 1] == '\0';
    const bool ends = end == environ.size() || environ[end] == '\0';
    if (starts && ends) return true;
  }
  return false;
}

}  // namespace vonel::platform
