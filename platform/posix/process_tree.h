// The processes an engine started, at any depth and in any session, found through /proc and
// named so that a recycled process id is never taken for one of them; and how such a tree is
// stopped (the keeper's stop and the stop by the start's token are the same sequence).
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "platform/posix/proc_reader.h"
#include "platform/posix/process_handle.h"

namespace vonel::platform {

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

// Stopping a tree: the caller looks at the tree every `kLookInterval` and hands each look to
// `look`. A member seen for the first time gets SIGTERM and then SIGCONT (a stopped process
// receives the SIGTERM only once it runs again); from `kGrace` after the stop began, every member
// still there, old or new, gets SIGKILL at each look. Members are signalled through a handle on
// exactly the process that was looked at.
class TreeStop {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr std::chrono::milliseconds kLookInterval{50};
  static constexpr std::chrono::milliseconds kGrace{2000};

  explicit TreeStop(Clock::time_point began) : began_(began) {}
  // One look at the tree at `now`; how many members were seen for the first time.
  size_t look(const std::vector<ProcessIdentity>& members, Clock::time_point now);
  // True once every member seen so far has ended (at once when none was seen).
  bool allEnded();
  bool killing(Clock::time_point now) const { return now - began_ >= kGrace; }
  Clock::time_point began() const { return began_; }

 private:
  Clock::time_point began_;
  std::vector<ProcessHandle> held_;  // the members seen, until each has ended
};

}  // namespace vonel::platform
