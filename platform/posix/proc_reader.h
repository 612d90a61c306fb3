// Everything Vonel reads from /proc: the small files of one process, the links, and the walk over
// the processes. The process queries (the tree, the handle, confinement, the port's holders, the
// engine's token) read through here and nowhere else.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vonel::platform {

// One process for good: its id and its start time (an id alone can be handed out again).
struct ProcessIdentity {
  int64_t pid = 0;
  uint64_t startTime = 0;
  bool operator==(const ProcessIdentity&) const = default;
};

struct ProcessInfo {
  int64_t pid = 0;
  int64_t parent = 0;
  int64_t group = 0;
  int64_t session = 0;
  uint64_t startTime = 0;  // clock ticks after boot; with the id it names one process for good
  bool zombie = false;
  ProcessIdentity identity() const { return {pid, startTime}; }
};

// The text of a kernel-made file (they report no size), up to `limit` bytes; none when it cannot
// be opened or read.
std::optional<std::string> readProcFile(const std::string& path, size_t limit = 64 * 1024);
// "/proc/PID/NAME".
std::string procPath(int64_t pid, std::string_view name);
// Where the symbolic link at `path` points (a /proc/PID/exe, fd/N or ns/ link), or "".
std::string linkTarget(const std::string& path);

// The ids /proc lists now, in its order.
std::vector<int64_t> processIds();
// Where each open descriptor of the process points ("socket:[INODE]", a path, ...); empty when
// its descriptors cannot be read (another user's process).
std::vector<std::string> descriptorTargets(int64_t pid);
// The fields of one /proc/PID/stat line; none when it is malformed.
std::optional<ProcessInfo> parseProcessStat(std::string_view stat);
std::optional<ProcessInfo> readProcess(int64_t pid);
// Every process of the user `uid` (the owner of its /proc entry).
std::vector<ProcessInfo> userProcesses(uint32_t uid);
// This process, as the others see it.
ProcessIdentity ownIdentity();
// Whether `who` still runs under the same identity (a zombie does not count).
bool isRunning(const ProcessIdentity& who);
// The NUL-separated environment the process started with (readable for the user's own only).
std::optional<std::string> processEnvironment(int64_t pid);

}  // namespace vonel::platform
