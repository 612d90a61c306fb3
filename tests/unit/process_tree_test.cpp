// Finding an engine's processes in /proc: the stat line, the tree and its record.
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>

#include "platform/posix/process_tree.h"

namespace vonel::platform {
namespace {

std::string statLine(int64_t pid, const std::string& name, char state, int64_t parent,
                     int64_t group, int64_t session, uint64_t start) {
  return std::to_string(pid) + " (" + name + ") " + state + " " + std::to_string(parent) + " " +
         std::to_string(group) + " " + std::to_string(session) +
         " 34816 0 4194560 100 0 0 0 1 2 0 0 20 0 1 0 " + std::to_string(start) +
         " 1000 200 18446744073709551615 1 1 0 0 0 0 0 0 0 0 0 0 17 1 0 0 0 0 0\n";
}

TEST(ProcessTree, ParsesAStatLineWhateverTheCommandNameHolds) {
  const auto info = parseProcessStat(statLine(42, "a) (b c", 'S', 7, 42, 3, 123456));
  ASSERT_TRUE(info);
  EXPECT_EQ(info->pid, 42);
  EXPECT_EQ(info->parent, 7);
  EXPECT_EQ(info->group, 42);
  EXPECT_EQ(info->session, 3);
  EXPECT_EQ(info->startTime, 123456u);
  EXPECT_FALSE(info->zombie);
  EXPECT_TRUE(parseProcessStat(statLine(43, "x", 'Z', 1, 1, 1, 5))->zombie);
  for (const char* broken : {"", "42 (x", "42 (x) S 1 2", "x (y) S 1 2 3 4 5 6 7 8 9 10 11 12 13"})
    EXPECT_FALSE(parseProcessStat(broken)) << broken;
}

TEST(ProcessTree, ReadsThisProcess) {
  const auto self = readProcess(::getpid());
  ASSERT_TRUE(self);
  EXPECT_EQ(self->pid, ::getpid());
  EXPECT_EQ(self->parent, ::getppid());
  EXPECT_GT(self->startTime, 0u);
  const auto mine = userProcesses(static_cast<uint32_t>(::getuid()));
  EXPECT_TRUE(std::any_of(mine.begin(), mine.end(),
                          [](const ProcessInfo& p) { return p.pid == ::getpid(); }));
}

std::vector<int64_t> pidsOf(const std::vector<ProcessInfo>& processes) {
  std::vector<int64_t> pids;
  for (const auto& p : processes) pids.push_back(p.pid);
  std::sort(pids.begin(), pids.end());
  return pids;
}

TEST(ProcessTree, FindsEveryDescendantAndWhateverItsLeadersHoldButNothingElse) {
  // The shell (10, session 10) started the engine (20, its own group); the engine started a
  // worker (21) in its group, a daemon (22, own session) whose child (23) is re-parented to 1,
  // and a worker (24) whose parent exited, re-parented to 1 but still in the engine's group.
  // 30 is the shell's web process; 40 is an unrelated process in a session of its own; 50 holds
  // the number of a member that exited, under another start time.
  const std::vector<ProcessInfo> processes = {
      {10, 1, 10, 10, 100, false},  {20, 10, 20, 10, 200, false}, {21, 20, 20, 10, 210, false},
      {22, 20, 22, 22, 220, false}, {23, 1, 22, 22, 230, false},  {24, 1, 20, 10, 240, false},
      {30, 10, 10, 10, 300, false}, {40, 1, 40, 40, 400, false},  {50, 1, 50, 50, 999, false},
  };
  EXPECT_EQ(pidsOf(treeMembers(processes, {{20, 200}})),
            (std::vector<int64_t>{20, 21, 22, 23, 24}));
  // Known from an earlier look: a member whose parent and leaders are gone is still found.
  EXPECT_EQ(pidsOf(treeMembers(processes, {{20, 200}, {40, 400}})),
            (std::vector<int64_t>{20, 21, 22, 23, 24, 40}));
  // A recorded id now used by another process (another start time) is not a member.
  EXPECT_TRUE(treeMembers(processes, {{50, 500}}).empty());
  EXPECT_TRUE(treeMembers(processes, {}).empty());
}

TEST(ProcessTree, TheRecordRoundTripsAndSkipsWhatItCannotRead) {
  const std::vector<ProcessIdentity> identities = {{20, 200}, {4194304, 18446744073709551615u}};
  EXPECT_EQ(parseIdentities(formatIdentities(identities)), identities);
  EXPECT_EQ(parseIdentities("20 200\nbroken\n-3 5\n7\n 8 9\n21 210"),
            (std::vector<ProcessIdentity>{{20, 200}, {21, 210}}));
}

TEST(ProcessTree, AHandleIsOnlyOpenedOnTheSameProcess) {
  const auto self = readProcess(::getpid());
  ASSERT_TRUE(self);
  const int handle = openProcessHandle({::getpid(), self->startTime});
  ASSERT_GE(handle, 0);
  EXPECT_FALSE(processHandleEnded(handle));
  ::close(handle);
  EXPECT_EQ(openProcessHandle({::getpid(), self->startTime + 1}), -1);
}

}  // namespace
}  // namespace vonel::platform
