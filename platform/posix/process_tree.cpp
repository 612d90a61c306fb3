#include "platform/posix/process_tree.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <memory>
#include <set>
#include <sstream>

namespace vonel::platform {

namespace {

// Fields after the command name in /proc/PID/stat: state is the first, start time the 20th.
constexpr size_t kParentField = 1;
constexpr size_t kGroupField = 2;
constexpr size_t kSessionField = 3;
constexpr size_t kStartTimeField = 19;
constexpr size_t kStatReadSize = 1024;

template <typename T>
std::optional<T> number(std::string_view text) {
  T value{};
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

std::optional<std::string> readSmallFile(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  std::string text(kStatReadSize, '\0');
  const ssize_t n = ::read(fd, text.data(), text.size());
  ::close(fd);
  if (n <= 0) return std::nullopt;
  text.resize(static_cast<size_t>(n));
  return text;
}

struct DirectoryCloser {
  void operator()(DIR* directory) const { ::closedir(directory); }
};

bool contains(const std::vector<ProcessIdentity>& identities, const ProcessInfo& process) {
  return std::any_of(identities.begin(), identities.end(), [&](const ProcessIdentity& known) {
    return known.pid == process.pid && known.startTime == process.startTime;
  });
}

}  // namespace

std::optional<ProcessInfo> parseProcessStat(std::string_view stat) {
  // The command name is in parentheses and may itself hold spaces and parentheses.
  const size_t open = stat.find('(');
  const size_t close = stat.rfind(')');
  if (open == std::string_view::npos || close == std::string_view::npos || close < open)
    return std::nullopt;
  ProcessInfo info;
  const auto pid = number<int64_t>(stat.substr(0, open == 0 ? 0 : open - 1));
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
  if (fields.size() <= kStartTimeField) return std::nullopt;
  const auto parent = number<int64_t>(fields[kParentField]);
  const auto group = number<int64_t>(fields[kGroupField]);
  const auto session = number<int64_t>(fields[kSessionField]);
  const auto start = number<uint64_t>(fields[kStartTimeField]);
  if (!parent || !group || !session || !start) return std::nullopt;
  info.parent = *parent;
  info.group = *group;
  info.session = *session;
  info.startTime = *start;
  info.zombie = fields[0] == "Z" || fields[0] == "X";
  return info;
}

std::optional<ProcessInfo> readProcess(int64_t pid) {
  const auto text = readSmallFile("/proc/" + std::to_string(pid) + "/stat");
  if (!text) return std::nullopt;
  return parseProcessStat(*text);
}

std::vector<ProcessInfo> userProcesses(uint32_t uid) {
  std::vector<ProcessInfo> found;
  std::unique_ptr<DIR, DirectoryCloser> proc(::opendir("/proc"));
  if (!proc) return found;
  const int procFd = ::dirfd(proc.get());
  while (const dirent* entry = ::readdir(proc.get())) {
    const auto pid = number<int64_t>(entry->d_name);
    if (!pid) continue;
    struct stat owner {};
    if (::fstatat(procFd, entry->d_name, &owner, 0) != 0 || owner.st_uid != uid) continue;
    if (auto info = readProcess(*pid)) found.push_back(*info);
  }
  return found;
}

std::vector<ProcessInfo> treeMembers(const std::vector<ProcessInfo>& processes,
                                     const std::vector<ProcessIdentity>& known) {
  std::vector<ProcessInfo> members;
  std::set<int64_t> memberIds;
  std::set<int64_t> leaders;  // live members that lead their group or session
  auto admit = [&](const ProcessInfo& process) {
    members.push_back(process);
    memberIds.insert(process.pid);
    // A zombie still holds its id, so its group and session are still its own.
    if (process.group == process.pid || process.session == process.pid) leaders.insert(process.pid);
  };
  for (const auto& process : processes)
    if (contains(known, process)) admit(process);
  // Until nothing more joins: a chain of descendants is found whatever order /proc lists it in.
  for (bool grew = true; grew;) {
    grew = false;
    for (const auto& process : processes) {
      if (memberIds.count(process.pid)) continue;
      if (memberIds.count(process.parent) || leaders.count(process.group) ||
          leaders.count(process.session)) {
        admit(process);
        grew = true;
      }
    }
  }
  return members;
}

std::vector<ProcessIdentity> identitiesOf(const std::vector<ProcessInfo>& processes) {
  std::vector<ProcessIdentity> identities;
  for (const auto& process : processes) identities.push_back({process.pid, process.startTime});
  return identities;
}

std::string formatIdentities(const std::vector<ProcessIdentity>& identities) {
  std::string text;
  for (const auto& who : identities)
    text += std::to_string(who.pid) + " " + std::to_string(who.startTime) + "\n";
  return text;
}

std::vector<ProcessIdentity> parseIdentities(std::string_view text) {
  std::vector<ProcessIdentity> identities;
  std::istringstream lines{std::string(text)};
  for (std::string line; std::getline(lines, line);) {
    const size_t space = line.find(' ');
    if (space == std::string::npos) continue;
    const auto pid = number<int64_t>(std::string_view(line).substr(0, space));
    const auto start = number<uint64_t>(std::string_view(line).substr(space + 1));
    if (pid && start && *pid > 0) identities.push_back({*pid, *start});
  }
  return identities;
}

int openProcessHandle(const ProcessIdentity& who) {
  if (who.pid <= 0) return -1;
  const int handle = static_cast<int>(::syscall(SYS_pidfd_open, static_cast<pid_t>(who.pid), 0));
  if (handle < 0) return -1;
  // The handle pins the process it was opened on: checked after opening, the identity holds.
  const auto now = readProcess(who.pid);
  if (!now || now->startTime != who.startTime) {
    ::close(handle);
    return -1;
  }
  ::fcntl(handle, F_SETFD, FD_CLOEXEC);
  return handle;
}

void signalProcessHandle(int handle, int signal) {
  if (handle >= 0) ::syscall(SYS_pidfd_send_signal, handle, signal, nullptr, 0);
}

bool processHandleEnded(int handle) {
  pollfd readable{handle, POLLIN, 0};
  return ::poll(&readable, 1, 0) > 0;
}

}  // namespace vonel::platform
