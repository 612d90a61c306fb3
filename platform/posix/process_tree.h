// The processes an engine started, at any depth and in any session, found through /proc and
// named so that a recycled process id is never taken for one of them.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vonel::platform {

struct ProcessInfo {
  int64_t pid = 0;
  int64_t parent = 0;
  int64_t group = 0;
  int64_t session = 0;
  uint64_t startTime = 0;  // clock ticks after boot; with the id it names one process for good
  bool zombie = false;
};

// One process for good: its id and its start time.
struct ProcessIdentity {
  int64_t pid = 0;
  uint64_t startTime = 0;
  bool operator==(const ProcessIdentity&) const = default;
};

// The fields of one /proc/PID/stat line; none when it is malformed.
std::optional<ProcessInfo> parseProcessStat(std::string_view stat);
std::optional<ProcessInfo> readProcess(int64_t pid);
// Every process of the user `uid` (the owner of its /proc entry).
std::vector<ProcessInfo> userProcesses(uint32_t uid);

// The members of a tree among `processes`: each `known` process still running under the same
// identity, every descendant of a member, and every process in a process group or session that
// a live member leads (its id cannot be handed out again while that member lives), so workers
// that were re-parented or started their own session are found as long as their leader runs.
std::vector<ProcessInfo> treeMembers(const std::vector<ProcessInfo>& processes,
                                     const std::vector<ProcessIdentity>& known);
std::vector<ProcessIdentity> identitiesOf(const std::vector<ProcessInfo>& processes);

// The record of a tree kept on disk: one "PID STARTTIME" line per process.
std::string formatIdentities(const std::vector<ProcessIdentity>& identities);
std::vector<ProcessIdentity> parseIdentities(std::string_view text);

// A handle on exactly this process (a pidfd), or -1 when it is gone or is another one now.
int openProcessHandle(const ProcessIdentity& who);
void signalProcessHandle(int handle, int signal);
// True once the process behind the handle has ended.
bool processHandleEnded(int handle);

}  // namespace vonel::platform
