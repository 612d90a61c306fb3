// vonel-keeper EXECUTABLE [ARGUMENT...]: runs the engine and keeps every process it starts.
//
// A child subreaper: whatever the engine starts, through any number of forks and new sessions,
// is re-parented to the keeper rather than to init, so the tree can always be found and stopped
// from here. SIGTERM, SIGINT or SIGHUP (the shell's request, or its death through the
// parent-death signal the shell set before executing this program) stop the whole tree: SIGTERM
// and SIGCONT to each member, SIGKILL to what is left after the grace time. The keeper reaps
// whatever it inherits and exits once nothing of the tree is left. Its messages to the shell are
// in platform/posix/keeper_protocol.h. Single-threaded, no toolkit.
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/signalfd.h>
#include <sys/wait.h>
#include <unistd.h>

#include <optional>
#include <string>
#include <vector>

#include "platform/posix/keeper_protocol.h"
#include "platform/posix/process_tree.h"

namespace {

using vonel::platform::KeeperMessage;
using vonel::platform::ProcessIdentity;
using vonel::platform::TreeStop;

constexpr int kExecFailedStatus = 127;
constexpr int kUsageStatus = 2;

void say(const KeeperMessage& message) {
  const std::string line = vonel::platform::formatKeeperMessage(message);
  // The shell may be gone (SIGPIPE is ignored): the tree is stopped all the same.
  [[maybe_unused]] const ssize_t written = ::write(STDOUT_FILENO, line.data(), line.size());
}

// Every live process below the keeper. As a subreaper it is an ancestor of all of them.
std::vector<ProcessIdentity> descendants(const ProcessIdentity& self) {
  std::vector<ProcessIdentity> found;
  const auto members = vonel::platform::treeMembers(
      vonel::platform::userProcesses(static_cast<uint32_t>(::getuid())), {self});
  for (const auto& member : members)
    if (member.pid != self.pid && !member.zombie) found.push_back({member.pid, member.startTime});
  return found;
}

class Keeper {
 public:
  Keeper(int signals, pid_t engine)
      : signals_(signals), engine_(engine), self_(vonel::platform::ownIdentity()) {}

  int run() {
    while (true) {
      signalfd_siginfo info{};
      pollfd readable{signals_, POLLIN, 0};
      const int timeout = stop_ ? static_cast<int>(TreeStop::kLookInterval.count()) : -1;
      if (::poll(&readable, 1, timeout) > 0 &&
          ::read(signals_, &info, sizeof info) == static_cast<ssize_t>(sizeof info) &&
          info.ssi_signo != SIGCHLD && !stop_)
        stop_.emplace(TreeStop::Clock::now());
      if (!reap()) return 0;
      // Each look also finds what joined the tree since the last one.
      if (stop_) stop_->look(descendants(self_), TreeStop::Clock::now());
    }
  }

 private:
  // Collects every exited child; false once the keeper has none left.
  bool reap() {
    while (true) {
      int status = 0;
      const pid_t pid = ::waitpid(-1, &status, WNOHANG);
      if (pid == 0) break;
      if (pid < 0) {
        if (errno == EINTR) continue;
        reportEngine(false);
        return false;
      }
      if (pid == engine_) engineStatus_ = status;
    }
    reportEngine(true);
    return true;
  }

  void reportEngine(bool remaining) {
    if (!engineStatus_ || reported_) return;
    reported_ = true;
    const int status = *engineStatus_;
    if (WIFSIGNALED(status))
      say({KeeperMessage::Kind::Signaled, WTERMSIG(status), remaining});
    else
      say({KeeperMessage::Kind::Exited, WEXITSTATUS(status), remaining});
  }

  int signals_;
  pid_t engine_;
  ProcessIdentity self_;
  std::optional<int> engineStatus_;
  bool reported_ = false;
  std::optional<TreeStop> stop_;  // from the first request to stop on
};

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return kUsageStatus;
  ::signal(SIGPIPE, SIG_IGN);
  sigset_t handled, previous;
  ::sigemptyset(&handled);
  for (const int signal : {SIGTERM, SIGINT, SIGHUP, SIGCHLD}) ::sigaddset(&handled, signal);
  ::sigprocmask(SIG_BLOCK, &handled, &previous);
  const int signals = ::signalfd(-1, &handled, SFD_CLOEXEC);
  if (signals < 0 || ::prctl(PR_SET_CHILD_SUBREAPER, 1) != 0) return kExecFailedStatus;

  int execError[2];
  const int devNull = ::open("/dev/null", O_RDWR | O_CLOEXEC);
  if (devNull < 0 || ::pipe2(execError, O_CLOEXEC) != 0) return kExecFailedStatus;
  const pid_t engine = ::fork();
  if (engine < 0) return kExecFailedStatus;
  if (engine == 0) {
    // A group of its own, as if the shell had started it; the keeper's signal set is not its.
    ::setpgid(0, 0);
    ::sigprocmask(SIG_SETMASK, &previous, nullptr);
    ::signal(SIGPIPE, SIG_DFL);
    ::prctl(PR_SET_PDEATHSIG, SIGTERM);
    ::dup2(devNull, STDOUT_FILENO);
    ::dup2(devNull, STDERR_FILENO);
    ::execv(argv[1], argv + 1);
    const int error = errno;
    [[maybe_unused]] const ssize_t written = ::write(execError[1], &error, sizeof error);
    ::_exit(kExecFailedStatus);
  }
  ::close(execError[1]);
  ::close(devNull);
  int error = 0;
  ssize_t got;
  while ((got = ::read(execError[0], &error, sizeof error)) < 0 && errno == EINTR) {
  }
  ::close(execError[0]);
  if (got == static_cast<ssize_t>(sizeof error)) {
    ::waitpid(engine, nullptr, 0);
    say({KeeperMessage::Kind::Failed, error, false});
    return kExecFailedStatus;
  }
  say({KeeperMessage::Kind::Started, engine, false});
  return Keeper(signals, engine).run();
}
