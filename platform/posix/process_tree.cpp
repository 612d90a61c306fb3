/*
 * Picks a tree's processes out of one process listing, turns them into text records and back, and
 * stops them with signals. treeMembers grows the tree from known identities, and identitiesOf
 * reduces the result to the pid and start time pairs that the record functions and TreeStop::look
 * take. Those functions keep no state, while TreeStop holds a handle on each member from one look
 * to the next.
 */
#include "platform/posix/process_tree.h"

#include <signal.h>

#include <algorithm>
#include <optional>
#include <set>
#include <sstream>

#include "platform/posix/whole_number.h"

namespace vonel::platform {

namespace {

// Known pid 40 with start time 900 does not match a listed pid 40 with start time 1500, so a
// reused id never seeds the tree.
bool contains(const std::vector<ProcessIdentity>& identities, const ProcessInfo& process) {
  return std::any_of(identities.begin(), identities.end(), [&](const ProcessIdentity& known) {
    return known.pid == process.pid && known.startTime == process.startTime;
  });
}

}  // namespace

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
      // Admits each pid once, which also ends the outer loop.
      if (memberIds.count(process.pid)) continue;
      // Group and session are checked against leaders, not memberIds: a member in a group led by
      // an outsider must not pull in that group's other processes.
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
    const auto pid = wholeNumber<int64_t>(std::string_view(line).substr(0, space));
    const auto start = wholeNumber<uint64_t>(std::string_view(line).substr(space + 1));
    // "12 900" gives {12, 900}; "12 900 x" or "0 900" is skipped and later lines are still read.
    if (pid && start && *pid > 0) identities.push_back({*pid, *start});
  }
  return identities;
}

size_t TreeStop::look(const std::vector<ProcessIdentity>& members, Clock::time_point now) {
  const bool kill = killing(now);
  // Called to drop ended handles before the search; its result is not needed here.
  allEnded();
  size_t seen = 0;
  for (const auto& who : members) {
    const auto held = std::find_if(held_.begin(), held_.end(), [&](const ProcessHandle& handle) {
      return handle.identity() == who;
    });
    if (held != held_.end()) {
      // Before the grace period ends a held member gets no further signal, so SIGTERM is sent
      // once.
      if (kill) held->signal(SIGKILL);
      continue;
    }
    ProcessHandle handle = ProcessHandle::open(who);
    if (!handle) continue;  // gone already, or its id is another process's now
    ++seen;
    if (kill) {
      handle.signal(SIGKILL);
    } else {
      handle.signal(SIGTERM);
      handle.signal(SIGCONT);
    }
    held_.push_back(std::move(handle));
  }
  // Zero means nothing new, not that the tree is gone; allEnded tells that.
  return seen;
}

bool TreeStop::allEnded() {
  // An ended member is let go: its identity can never be looked at again.
  std::erase_if(held_, [](const ProcessHandle& handle) { return handle.ended(); });
  return held_.empty();
}

}  // namespace vonel::platform
