/*
 * Reads processes from /proc and turns its text into values. processIds() gives a momentary list,
 * and the other functions then open the files of one id at a time, so a process may end between
 * the two steps; that shows up as an empty result, not as an error. readProcess() feeds the stat
 * line to parseProcessStat(), and its start time is what ownIdentity() and isRunning() use to tell
 * a process from a later one with the same id.
 */
#include "platform/posix/proc_reader.h"

#include <dirent.h>
#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <memory>

#include "platform/posix/file_io.h"
#include "platform/posix/whole_number.h"

namespace vonel::platform {

namespace {

// Fields after the command name in /proc/PID/stat: state is the first, start time the 20th.
constexpr size_t kParentField = 1;
constexpr size_t kGroupField = 2;
constexpr size_t kSessionField = 3;
constexpr size_t kStartTimeField = 19;
// An environment may be large (the kernel allows far more); the engine's token is found in it.
constexpr size_t kEnvironmentLimit = 1024 * 1024;

struct DirectoryCloser {
  void operator()(DIR* directory) const { ::closedir(directory); }
};

}  // namespace

// Reads to the end instead of asking for a size. A longer file is cut at `limit` without notice,
// so a caller cannot tell a cut text from a whole one.
std::optional<std::string> readProcFile(const std::string& path, size_t limit) {
  const FileDescriptor fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.valid()) return std::nullopt;
  return readUpTo(fd.get(), limit);
}

std::string procPath(int64_t pid, std::string_view name) {
  return "/proc/" + std::to_string(pid) + "/" + std::string(name);
}

std::string linkTarget(const std::string& path) {
  char target[PATH_MAX] = {};
  // One byte less than the buffer is offered, so a longer target comes back cut to that length.
  const ssize_t length = ::readlink(path.c_str(), target, sizeof target - 1);
  return length > 0 ? std::string(target, static_cast<size_t>(length)) : std::string();
}

std::vector<int64_t> processIds() {
  std::vector<int64_t> ids;
  std::unique_ptr<DIR, DirectoryCloser> proc(::opendir("/proc"));
  if (!proc) return ids;
  // /proc also holds names such as "self" and "meminfo", which are not numbers and are passed
  // over.
  while (const dirent* entry = ::readdir(proc.get()))
    if (const auto pid = wholeNumber<int64_t>(entry->d_name)) ids.push_back(*pid);
  return ids;
}

std::vector<std::string> descriptorTargets(int64_t pid) {
  std::vector<std::string> targets;
  const std::string folder = procPath(pid, "fd");
  std::unique_ptr<DIR, DirectoryCloser> listing(::opendir(folder.c_str()));
  if (!listing) return targets;
  while (const dirent* entry = ::readdir(listing.get())) {
    if (entry->d_name[0] == '.') continue;
    std::string target = linkTarget(folder + "/" + entry->d_name);
    // A descriptor closed since it was listed has no target any more and is left out.
    if (!target.empty()) targets.push_back(std::move(target));
  }
  return targets;
}

std::optional<ProcessInfo> parseProcessStat(std::string_view stat) {
  // The command name is in parentheses and may itself hold spaces and parentheses.
  const size_t open = stat.find('(');
  // Searching from the end finds the parenthesis that closes the name, even for a process called
  // "a) b".
  const size_t close = stat.rfind(')');
  if (open == std::string_view::npos || close == std::string_view::npos || close < open)
    return std::nullopt;
  ProcessInfo info;
  // Leaves out the space before the parenthesis: in "42 (sh) S" it stands at 3, so two characters,
  // "42", are taken. Position 0 is handled apart because 0 - 1 would wrap to a huge length.
  const auto pid = wholeNumber<int64_t>(stat.substr(0, open == 0 ? 0 : open - 1));
  if (!pid) return std::nullopt;
  info.pid = *pid;
  std::vector<std::string_view> fields;
  std::string_view rest = stat.substr(close + 1);
  while (!rest.empty()) {
    const size_t start = rest.find_first_not_of(" \n");
    if (start == std::string_view::npos) break;
    rest.remove_prefix(start);
    const size_t end = rest.find_first_of(" \n");
    fields.push_back(rest.substr(0, end));
    if (end == std::string_view::npos) break;
    rest.remove_prefix(end);
  }
  // Start time has the highest index used, so this one check, for at least 20 fields, covers the
  // accesses below.
  if (fields.size() <= kStartTimeField) return std::nullopt;
  const auto parent = wholeNumber<int64_t>(fields[kParentField]);
  const auto group = wholeNumber<int64_t>(fields[kGroupField]);
  const auto session = wholeNumber<int64_t>(fields[kSessionField]);
  const auto start = wholeNumber<uint64_t>(fields[kStartTimeField]);
  if (!parent || !group || !session || !start) return std::nullopt;
  info.parent = *parent;
  info.group = *group;
  info.session = *session;
  info.startTime = *start;
  // Z is a process that ended but was not reaped yet, X a dead one; both count as ended.
  info.zombie = fields[0] == "Z" || fields[0] == "X";
  return info;
}

std::optional<ProcessInfo> readProcess(int64_t pid) {
  const auto text = readProcFile(procPath(pid, "stat"));
  if (!text) return std::nullopt;
  return parseProcessStat(*text);
}

std::vector<ProcessInfo> userProcesses(uint32_t uid) {
  std::vector<ProcessInfo> found;
  for (const int64_t pid : processIds()) {
    struct stat owner {};
    // Checks the owner first, so the stat files of other users' processes are not read. A process
    // that is gone by now fails here or in readProcess() and is skipped.
    if (::stat(("/proc/" + std::to_string(pid)).c_str(), &owner) != 0 || owner.st_uid != uid)
      continue;
    if (auto info = readProcess(pid)) found.push_back(*info);
  }
  return found;
}

// The start time is 0 when the own stat file cannot be read.
ProcessIdentity ownIdentity() {
  const auto self = readProcess(::getpid());
  return {::getpid(), self ? self->startTime : 0};
}

// If the id was handed out again, the start times differ and the answer is false, as it is when
// the process cannot be read.
bool isRunning(const ProcessIdentity& who) {
  const auto now = readProcess(who.pid);
  return now && !now->zombie && now->startTime == who.startTime;
}

std::optional<std::string> processEnvironment(int64_t pid) {
  return readProcFile(procPath(pid, "environ"), kEnvironmentLimit);
}

}  // namespace vonel::platform
