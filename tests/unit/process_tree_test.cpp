// Finding an engine's processes in /proc (the stat line, the tree and its record), the handle on
// one process, and the stop of a tree.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <utility>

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

// A forked child that runs `setup` and then sleeps; the constructor returns once `setup` is
// done. Killed and reaped at the end unless the test reaped it.
class Child {
 public:
  explicit Child(const std::function<void()>& setup = [] {}) {
    int ready[2];
    if (::pipe(ready) != 0) return;
    pid_ = ::fork();
    if (pid_ == 0) {
      setup();
      [[maybe_unused]] const ssize_t told = ::write(ready[1], "r", 1);
      while (true) ::pause();
    }
    ::close(ready[1]);
    char byte = 0;
    [[maybe_unused]] const ssize_t heard = ::read(ready[0], &byte, 1);
    ::close(ready[0]);
  }
  ~Child() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    reap();
  }
  pid_t pid() const { return pid_; }
  ProcessIdentity identity() const {
    const auto info = readProcess(pid_);
    return info ? info->identity() : ProcessIdentity{};
  }
  void reap() {
    if (std::exchange(reaped_, true)) return;
    ::waitpid(pid_, nullptr, 0);
  }

 private:
  pid_t pid_ = -1;
  bool reaped_ = false;
};

// Whether the process behind `handle` ends within `seconds` (polled: the kernel gives no event
// that a test could wait on without a second descriptor).
bool endsWithin(const ProcessHandle& handle, double seconds) {
  for (double waited = 0; waited < seconds; waited += 0.005) {
    if (handle.ended()) return true;
    ::usleep(5000);
  }
  return handle.ended();
}

size_t openDescriptors() {
  return descriptorTargets(::getpid()).size();
}

TEST(ProcessHandle, IsOpenedOnlyOnTheProcessItsIdentityNamesAndLosesItWhenItIsReaped) {
  Child child;
  const ProcessIdentity who = child.identity();
  ASSERT_GT(who.startTime, 0u);
  // The same id under another start time is another process: the id was handed out again.
  EXPECT_FALSE(ProcessHandle::open({who.pid, who.startTime + 1}));
  EXPECT_FALSE(ProcessHandle::open({0, who.startTime}));
  const ProcessHandle handle = ProcessHandle::open(who);
  ASSERT_TRUE(handle);
  EXPECT_EQ(handle.identity(), who);
  EXPECT_FALSE(handle.ended());
  EXPECT_TRUE(handle.signal(SIGKILL));
  EXPECT_TRUE(endsWithin(handle, 5)) << "ended, not yet reaped";
  child.reap();
  EXPECT_FALSE(handle.signal(SIGTERM)) << "never signals whatever has the id now";
  EXPECT_FALSE(ProcessHandle::open(who));
}

TEST(ProcessHandle, ClosesItsDescriptorOnceWhereverItWasMoved) {
  Child child;
  const size_t before = openDescriptors();
  {
    ProcessHandle first = ProcessHandle::open(child.identity());
    ASSERT_TRUE(first);
    EXPECT_EQ(openDescriptors(), before + 1);
    ProcessHandle second = std::move(first);
    ProcessHandle third;
    third = std::move(second);
    EXPECT_FALSE(first);
    EXPECT_FALSE(second);
    EXPECT_TRUE(third.signal(0));
    // Assigned over, the handle it held is closed.
    third = ProcessHandle::open(child.identity());
    EXPECT_EQ(openDescriptors(), before + 1);
  }
  EXPECT_EQ(openDescriptors(), before);
}

TEST(TreeStop, TermsEachMemberOnceAndKillsWhatIsLeftFromTheGraceOn) {
  using namespace std::chrono_literals;
  Child ignoring([] { ::signal(SIGTERM, SIG_IGN); });
  Child stopped;
  ::kill(stopped.pid(), SIGSTOP);
  ::waitpid(stopped.pid(), nullptr, WUNTRACED);
  Child late;
  const ProcessHandle ignoringWatch = ProcessHandle::open(ignoring.identity());
  const ProcessHandle stoppedWatch = ProcessHandle::open(stopped.identity());
  const ProcessHandle lateWatch = ProcessHandle::open(late.identity());
  ASSERT_TRUE(ignoringWatch && stoppedWatch && lateWatch);

  const auto began = TreeStop::Clock::now();
  TreeStop stop(began);
  EXPECT_TRUE(stop.allEnded()) << "nothing seen yet";
  EXPECT_EQ(stop.look({ignoring.identity(), stopped.identity(), {999999999, 1}}, began), 2u)
      << "one that is gone is not counted";
  EXPECT_TRUE(endsWithin(stoppedWatch, 5)) << "SIGCONT lets a stopped member take its SIGTERM";
  EXPECT_FALSE(endsWithin(ignoringWatch, 0.2));
  EXPECT_FALSE(stop.allEnded());
  // A member that joins later gets its SIGTERM at the look that first sees it; one seen before
  // gets nothing more until the grace is over.
  EXPECT_EQ(stop.look({ignoring.identity(), late.identity()}, began + 1900ms), 1u);
  EXPECT_TRUE(endsWithin(lateWatch, 5));
  EXPECT_FALSE(endsWithin(ignoringWatch, 0.2));
  EXPECT_EQ(stop.look({ignoring.identity()}, began + TreeStop::kGrace), 0u);
  EXPECT_TRUE(endsWithin(ignoringWatch, 5)) << "SIGKILL at the grace";
  EXPECT_TRUE(stop.allEnded());
}

}  // namespace
}  // namespace vonel::platform
