// A `sleep 60` started with an environment of the test's choosing, for tests that find processes by
// what their environment carries; ended (and reaped) when the object goes.
#pragma once

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace vonel::testing {

class Sleeper {
 public:
  // With `ignoreTerm`, SIGTERM is ignored (inherited through exec), so only SIGKILL ends it.
  explicit Sleeper(std::vector<std::string> environment, bool ignoreTerm = false) {
    pid_ = ::fork();
    if (pid_ == 0) {
      if (ignoreTerm) ::signal(SIGTERM, SIG_IGN);
      std::vector<char*> envp;
      for (auto& entry : environment) envp.push_back(entry.data());
      envp.push_back(nullptr);
      char sleep[] = "/bin/sleep", seconds[] = "60";
      char* argv[] = {sleep, seconds, nullptr};
      ::execve(argv[0], argv, envp.data());
      ::_exit(126);
    }
  }
  Sleeper(const Sleeper&) = delete;
  Sleeper& operator=(const Sleeper&) = delete;
  ~Sleeper() {
    if (reaped_) return;
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }

  // The environment is in place once the program has been executed.
  pid_t pid() const {
    for (int tries = 0; tries < 500; ++tries) {
      std::ifstream cmdline("/proc/" + std::to_string(pid_) + "/cmdline");
      const std::string text{std::istreambuf_iterator<char>(cmdline), {}};
      if (text.starts_with("/bin/sleep")) break;
      ::usleep(10000);
    }
    return pid_;
  }

  // Whether a signal has ended it (reaping it then).
  bool killed() {
    int status = 0;
    if (!reaped_ && ::waitpid(pid_, &status, WNOHANG) == pid_) {
      reaped_ = true;
      signalled_ = WIFSIGNALED(status);
    }
    return reaped_ && signalled_;
  }

 private:
  pid_t pid_ = -1;
  bool reaped_ = false;
  bool signalled_ = false;
};

}  // namespace vonel::testing
