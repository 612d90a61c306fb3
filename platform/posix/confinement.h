// How far a process is shut in, as /proc shows it from outside: the checks behind the log line
// that says whether the web content process runs in its sandbox.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace vonel::platform {

struct ProcessConfinement {
  bool ownMountNamespace = false;  // another mount namespace than the observer's
  bool seccompFilter = false;      // "Seccomp: 2"
  bool seesHome = true;            // the user's home directory is the same directory in its view
  bool operator==(const ProcessConfinement&) const = default;
};

// The value of the "Seccomp:" line of a /proc/PID/status text; -1 when it has none.
int seccompMode(std::string_view status);

// The descendants of `root` (at any depth) whose /proc/PID/comm is `name`, oldest id first.
std::vector<int64_t> descendantsNamed(int64_t root, std::string_view name);

// Looks at `pid` through /proc: its mount namespace against this process's own, its seccomp
// mode, and whether `home` resolves to the same directory inside its root as outside.
ProcessConfinement inspectConfinement(int64_t pid, const std::string& home);

}  // namespace vonel::platform
