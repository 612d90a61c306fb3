#include "platform/gtk/content_sandbox.h"

#include <sys/wait.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

#include <cerrno>
#include <string>

#include "platform/gtk/gobject_ptr.h"
#include "platform/posix/confinement.h"
#include "platform/posix/file_io.h"

namespace vonel::platform::gtk {

namespace {

// Where WebKitGTK looks for them; it takes no other path. Without xdg-dbus-proxy it aborts the
// whole process when it starts the page's process, so both must be there before it is asked.
constexpr const char* kBubblewrap = "/usr/bin/bwrap";
constexpr const char* kDBusProxy = "/usr/bin/xdg-dbus-proxy";
constexpr const char* kDisableVariable = "WEBKIT_DISABLE_SANDBOX_THIS_IS_DANGEROUS";
// The kernel cuts process names to 15 characters.
constexpr const char* kWebProcessName = "WebKitWebProces";
// bubblewrap says why it failed in a line or two.
constexpr size_t kErrorTextLimit = 64 * 1024;

bool executable(const char* path) {
  return ::access(path, X_OK) == 0;
}

// What keeps the sandbox off before bubblewrap is even tried.
std::optional<std::string> missingPart() {
  if (g_getenv(kDisableVariable))
    return std::string("turned off by ") + kDisableVariable + " in the environment";
  for (const char* program : {kBubblewrap, kDBusProxy})
    if (!executable(program)) return std::string(program) + " is not installed";
  return std::nullopt;
}

// WebKitGTK 2.50 does not fall back when bubblewrap cannot make its namespaces (no unprivileged
// user namespaces, a container): it aborts the whole process as it starts the sandboxed D-Bus
// proxy. So bubblewrap is tried first, the way WebKit's own container check tries it. The try
// costs bubblewrap's start-up (30 to 70 ms), so it runs while GTK starts, not before the view.
// It is spawned the way GLib can do without copying the process (no child set-up, descriptors
// left as they are: every one of ours is close-on-exec), which took 10 ms of the main thread
// as a GSubprocess.
struct TrialRun {
  GPid pid = 0;
  FileDescriptor errorOutput;  // bubblewrap's standard error
  std::string spawnFailure;
};

TrialRun startTrial() {
  const gchar* argv[] = {
      kBubblewrap,     "--ro-bind",         "/",    "/",    "--proc", "/proc", "--dev", "/dev",
      "--unshare-all", "--die-with-parent", "true", nullptr};
  GError* spawnError = nullptr;
  TrialRun run;
  int errorOutput = -1;
  const auto flags = static_cast<GSpawnFlags>(
      G_SPAWN_DO_NOT_REAP_CHILD | G_SPAWN_LEAVE_DESCRIPTORS_OPEN | G_SPAWN_STDOUT_TO_DEV_NULL);
  const bool spawned = g_spawn_async_with_pipes_and_fds(
      nullptr, argv, nullptr, flags, nullptr, nullptr, -1, -1, -1, nullptr, nullptr, 0, &run.pid,
      nullptr, nullptr, &errorOutput, &spawnError);
  run.errorOutput = FileDescriptor(errorOutput);
  const GErrorPtr error(spawnError);
  if (!spawned) run.spawnFailure = error ? error->message : "bubblewrap did not start";
  return run;
}

// Waits for the run if it has not ended yet; the answer is bubblewrap's error, or none.
std::optional<std::string> trialFailure(TrialRun& run) {
  if (!run.pid) return run.spawnFailure;
  const std::string errorText = readUpTo(run.errorOutput.get(), kErrorTextLimit).value_or("");
  run.errorOutput = FileDescriptor();
  int status = 0;
  while (::waitpid(run.pid, &status, 0) < 0) {
    if (errno != EINTR) return std::string("bubblewrap did not end: ") + g_strerror(errno);
  }
  if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return std::nullopt;
  const GCharPtr message(g_strstrip(g_strdup(errorText.c_str())));
  return *message ? std::string(message.get()) : std::string("bubblewrap failed");
}

// The one trial of the process: started by startContentSandboxTrial, or else on request.
std::optional<TrialRun>& pendingTrial() {
  static std::optional<TrialRun> run;
  return run;
}

std::optional<std::string> turnOn() {
  if (auto missing = missingPart()) return missing;
  if (!pendingTrial()) pendingTrial() = startTrial();
  const auto failure = trialFailure(*pendingTrial());
  pendingTrial().reset();
  if (failure) return "bubblewrap cannot start here: " + *failure;
  webkit_web_context_set_sandbox_enabled(webkit_web_context_get_default(), TRUE);
  return std::nullopt;
}

}  // namespace

void startContentSandboxTrial() {
  if (pendingTrial() || missingPart()) return;
  pendingTrial() = startTrial();
}

std::optional<std::string> requestContentSandbox() {
  // WebKit allows the choice only before its first web process; it is made once.
  static const std::optional<std::string> answer = turnOn();
  return answer;
}

ContentConfinement findContentConfinement(const std::optional<std::string>& notRequestedBecause) {
  ContentConfinement found;
  found.sandboxRequested = !notRequestedBecause;
  found.notRequestedBecause = notRequestedBecause.value_or("");
  const auto processes = descendantsNamed(::getpid(), kWebProcessName);
  if (processes.empty()) return found;
  // The newest one shows the page; with one web view there is rarely more than one.
  found.pid = processes.back();
  const ProcessConfinement seen = inspectConfinement(*found.pid, g_get_home_dir());
  found.ownMountNamespace = seen.ownMountNamespace;
  found.seccompFilter = seen.seccompFilter;
  found.seesHome = seen.seesHome;
  return found;
}

}  // namespace vonel::platform::gtk
