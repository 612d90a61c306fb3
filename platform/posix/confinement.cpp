/*
 * Reads /proc to find the processes below a root and to judge how isolated one of them is.
 * descendantsNamed turns a process list into matching pids; inspectConfinement takes one pid and
 * combines three independent checks, using seccompMode to parse the status text. Nothing is kept
 * between calls, so each result is a snapshot.
 */
#include "platform/posix/confinement.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <set>

#include "platform/posix/proc_reader.h"

namespace vonel::platform {

namespace {

constexpr std::string_view kSeccompField = "Seccomp:";
constexpr int kSeccompFilterMode = 2;

bool sameFile(const std::string& a, const std::string& b) {
  struct stat first {
  }, second{};
  // A path that cannot be examined on either side counts as not the same.
  if (::stat(a.c_str(), &first) != 0 || ::stat(b.c_str(), &second) != 0) return false;
  return first.st_dev == second.st_dev && first.st_ino == second.st_ino;
}

}  // namespace

int seccompMode(std::string_view status) {
  size_t at = 0;
  while (at < status.size()) {
    // The last line may lack a newline; min turns npos into the text's end.
    const size_t end = std::min(status.find('\n', at), status.size());
    const std::string_view line = status.substr(at, end - at);
    if (line.starts_with(kSeccompField)) {
      std::string_view value = line.substr(kSeccompField.size());
      while (!value.empty() && (value.front() == ' ' || value.front() == '\t'))
        value.remove_prefix(1);
      // Only the first digit is read: "Seccomp:\t2" gives 2, and a field without a digit gives -1.
      if (value.empty() || value.front() < '0' || value.front() > '9') return -1;
      return value.front() - '0';
    }
    at = end + 1;
  }
  return -1;
}

std::vector<int64_t> descendantsNamed(int64_t root, std::string_view name) {
  const auto processes = userProcesses(static_cast<uint32_t>(::getuid()));
  std::set<int64_t> tree{root};
  // Parents can have higher ids than their children once ids wrap: repeat until nothing joins.
  for (bool grown = true; grown;) {
    grown = false;
    // With root 800, if 12 (parent 900) is listed before 900 (parent 800), the first pass adds 900
    // and the second adds 12.
    for (const auto& process : processes)
      if (tree.count(process.parent) && tree.insert(process.pid).second) grown = true;
  }
  std::vector<int64_t> found;
  for (const int64_t pid : tree) {
    if (pid == root) continue;
    // The kernel cuts comm to 15 characters, so a longer name matches no ordinary process.
    std::string comm = readProcFile(procPath(pid, "comm")).value_or("");
    while (!comm.empty() && comm.back() == '\n') comm.pop_back();
    if (comm == name) found.push_back(pid);
  }
  return found;
}

ProcessConfinement inspectConfinement(int64_t pid, const std::string& home) {
  const std::string process = "/proc/" + std::to_string(pid);
  ProcessConfinement confinement;
  const std::string theirs = linkTarget(process + "/ns/mnt");
  confinement.ownMountNamespace = !theirs.empty() && theirs != linkTarget("/proc/self/ns/mnt");
  confinement.seccompFilter =
      seccompMode(readProcFile(process + "/status").value_or("")) == kSeccompFilterMode;
  // /proc/PID/root resolves in that process's own mount view, so `home` must start with a slash.
  confinement.seesHome = !home.empty() && sameFile(process + "/root" + home, home);
  return confinement;
}

}  // namespace vonel::platform
