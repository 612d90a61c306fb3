// The engine's keeper: its messages, and the real executable holding a tree of real processes.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "platform/posix/keeper_protocol.h"
#include "platform/posix/process_tree.h"
#include "tests/unit/fake_platform.h"

namespace vonel::platform {
namespace {

using Kind = KeeperMessage::Kind;

TEST(KeeperProtocol, LinesRoundTripAndAnythingElseIsRejected) {
  const KeeperMessage messages[] = {
      {Kind::Started, 4242, false}, {Kind::Failed, 2, false},   {Kind::Exited, 0, true},
      {Kind::Exited, 3, false},     {Kind::Signaled, 9, false}, {Kind::Signaled, 15, true},
  };
  for (const auto& message : messages) {
    const std::string line = formatKeeperMessage(message);
    ASSERT_FALSE(line.empty());
    EXPECT_EQ(line.back(), '\n');
    EXPECT_EQ(parseKeeperMessage(line.substr(0, line.size() - 1)), message) << line;
  }
  EXPECT_EQ(formatKeeperMessage({Kind::Exited, 3, true}), "exited 3 1\n");
  for (const char* broken : {"", "started", "started x", "started 1 0", "exited 3", "exited 3 2",
                             "signaled 9 1 1", "stopped 1", "started  1", "exited -1 0x"})
    EXPECT_FALSE(parseKeeperMessage(broken)) << broken;
}

// One keeper run by the test, its report read from a pipe.
class KeeperRun {
 public:
  explicit KeeperRun(const std::vector<std::string>& command) {
    int report[2];
    EXPECT_EQ(::pipe2(report, O_CLOEXEC), 0);
    std::vector<std::string> args{VONEL_KEEPER_PATH};
    args.insert(args.end(), command.begin(), command.end());
    pid_ = ::fork();
    if (pid_ == 0) {
      ::dup2(report[1], STDOUT_FILENO);
      std::vector<char*> argv;
      for (auto& arg : args) argv.push_back(arg.data());
      argv.push_back(nullptr);
      ::execv(argv[0], argv.data());
      ::_exit(126);
    }
    ::close(report[1]);
    report_ = report[0];
  }
  ~KeeperRun() {
    if (pid_ > 0 && !exit_) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    ::close(report_);
  }

  pid_t pid() const { return pid_; }

  // The next message, or none when none comes within `seconds`.
  std::optional<KeeperMessage> next(double seconds = 10) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    while (true) {
      if (const size_t end = buffer_.find('\n'); end != std::string::npos) {
        const std::string line = buffer_.substr(0, end);
        buffer_.erase(0, end + 1);
        return parseKeeperMessage(line);
      }
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      pollfd readable{report_, POLLIN, 0};
      if (left.count() <= 0 || ::poll(&readable, 1, static_cast<int>(left.count())) <= 0)
        return std::nullopt;
      char chunk[256];
      const ssize_t n = ::read(report_, chunk, sizeof chunk);
      if (n <= 0) return std::nullopt;
      buffer_.append(chunk, static_cast<size_t>(n));
    }
  }

  // The keeper's exit status, waiting at most `seconds`; none when it is still running.
  std::optional<int> waitExit(double seconds = 10) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    while (!exit_ && std::chrono::steady_clock::now() < deadline) {
      int status = 0;
      if (::waitpid(pid_, &status, WNOHANG) == pid_)
        exit_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      else
        ::usleep(10000);
    }
    return exit_;
  }

 private:
  pid_t pid_ = -1;
  int report_ = -1;
  std::string buffer_;
  std::optional<int> exit_;
};

// The pid a script wrote to `path`, waiting for it to appear.
int64_t pidWritten(const std::string& path) {
  for (int tries = 0; tries < 500; ++tries) {
    std::ifstream in(path);
    int64_t pid = 0;
    if (in >> pid && pid > 0) return pid;
    ::usleep(10000);
  }
  return 0;
}

bool alive(int64_t pid) {
  const auto info = readProcess(pid);
  return info && !info->zombie;
}

TEST(Keeper, ReportsAnEngineThatCannotBeExecuted) {
  KeeperRun keeper({"/nonexistent/python3", "server.py"});
  EXPECT_EQ(keeper.next(), (KeeperMessage{Kind::Failed, ENOENT, false}));
  EXPECT_EQ(keeper.waitExit(), 127);
}

TEST(Keeper, ReportsTheEnginesExitAndLeavesWhenNothingIsLeft) {
  KeeperRun keeper({"/bin/sh", "-c", "exit 3"});
  const auto started = keeper.next();
  ASSERT_TRUE(started);
  EXPECT_EQ(started->kind, Kind::Started);
  EXPECT_EQ(keeper.next(), (KeeperMessage{Kind::Exited, 3, false}));
  EXPECT_EQ(keeper.waitExit(), 0);
}

// A worker that double-forks into a session of its own at once stays in the keeper's tree, and a
// stop takes it with the engine, also when it ignores SIGTERM (SIGKILL after the grace time).
TEST(Keeper, ADoubleForkedWorkerInANewSessionStaysAndGoesWithTheStop) {
  testing::TempDir dir;
  for (const bool ignoresTerm : {false, true}) {
    SCOPED_TRACE(ignoresTerm ? "ignoring SIGTERM" : "plain");
    const std::string pidFile = dir.path() + (ignoresTerm ? "/ignoring" : "/plain");
    const std::string trap = ignoresTerm ? "trap \"\" TERM; " : "";
    // setsid forks when it leads a group; the inner shell forks again and its parent exits.
    const std::string script =
        "setsid sh -c '" + trap + "sleep 60 & echo $! > " + pidFile + "' & wait; exec sleep 60";
    KeeperRun keeper({"/bin/sh", "-c", script});
    const auto started = keeper.next();
    ASSERT_TRUE(started && started->kind == Kind::Started);
    const int64_t worker = pidWritten(pidFile);
    ASSERT_GT(worker, 0);
    // Its parents have gone: re-parented to the keeper, not to init.
    for (int tries = 0; tries < 500 && readProcess(worker)->parent != keeper.pid(); ++tries)
      ::usleep(10000);
    const auto info = readProcess(worker);
    ASSERT_TRUE(info);
    EXPECT_EQ(info->parent, keeper.pid());
    EXPECT_NE(info->session, readProcess(started->value)->session) << "a session of its own";

    ::kill(keeper.pid(), SIGTERM);
    const auto ended = keeper.next();
    ASSERT_TRUE(ended);
    EXPECT_EQ(ended->kind, Kind::Signaled) << "the engine goes at once";
    EXPECT_EQ(ended->value, SIGTERM);
    EXPECT_EQ(keeper.waitExit(5), 0);
    EXPECT_FALSE(alive(worker));
    EXPECT_FALSE(alive(started->value));
  }
}

// An engine that daemonises: its first process exits 0 and reports that its tree lives on; the
// keeper stays until the daemon has gone.
TEST(Keeper, StaysForTheTreeOfAnEngineThatExitedAndLeavesAfterIt) {
  testing::TempDir dir;
  const std::string pidFile = dir.path() + "/daemon";
  KeeperRun keeper({"/bin/sh", "-c", "sleep 60 & echo $! > " + pidFile + "; exit 0"});
  ASSERT_TRUE(keeper.next());
  EXPECT_EQ(keeper.next(), (KeeperMessage{Kind::Exited, 0, true}));
  const int64_t daemon = pidWritten(pidFile);
  ASSERT_GT(daemon, 0);
  EXPECT_FALSE(keeper.waitExit(0.3)) << "kept while the daemon runs";
  ::kill(static_cast<pid_t>(daemon), SIGKILL);
  EXPECT_EQ(keeper.waitExit(), 0);
}

}  // namespace
}  // namespace vonel::platform
