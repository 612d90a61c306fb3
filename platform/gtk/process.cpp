#include "platform/gtk/process.h"

#include <gio/gio.h>
#include <signal.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <vector>

#include "platform/gtk/c_callback.h"
#include "platform/gtk/gobject_ptr.h"
#include "platform/gtk/process_tree.h"

namespace vonel::platform::gtk {

namespace {

constexpr GSubprocessFlags kLaunchFlags = static_cast<GSubprocessFlags>(
    G_SUBPROCESS_FLAGS_STDOUT_SILENCE | G_SUBPROCESS_FLAGS_STDERR_SILENCE |
    G_SUBPROCESS_FLAGS_STDIN_INHERIT);

class GioChildProcess : public ChildProcess {
 public:
  GioChildProcess(GObjectPtr<GSubprocess> process, int64_t pid)
      : process_(std::move(process)), pid_(pid), watch_(std::make_shared<ExitWatch>()) {
    // Not reaped before its exit is watched, so its id still names it here.
    const auto info = readProcess(pid_);
    tree_ = std::make_shared<TrackedTree>(ProcessIdentity{pid_, info ? info->startTime : 0});
    tree_->track();
    watchExit();
  }

  int64_t processId() const override { return pid_; }

  bool isRunning() const override {
    // GLib reaps the child on its worker thread and forgets its id at once, so this turns false
    // even before the exit has been dispatched on the main loop.
    return !watch_->exited && g_subprocess_get_identifier(process_.get()) != nullptr;
  }

  void terminate(std::function<void()> stopped) override { tree_->stop(std::move(stopped)); }

  void setExitHandler(std::function<void(const ProcessExit&)> handler) override {
    watch_->handler = std::move(handler);
  }

 private:
  // Shared with the pending wait, which may outlive this object.
  struct ExitWatch {
    bool exited = false;
    std::function<void(const ProcessExit&)> handler;
  };
  using WatchRef = std::shared_ptr<ExitWatch>;

  void watchExit() {
    using Exited = CCallback<&GioChildProcess::onExited>;
    g_subprocess_wait_async(process_.get(), nullptr, Exited::call,
                            Exited::handOver(std::make_unique<WatchRef>(watch_)));
  }

  static void onExited(std::unique_ptr<WatchRef> watch, GObject* source, GAsyncResult* result) {
    GError* error = nullptr;
    const bool waited = g_subprocess_wait_finish(G_SUBPROCESS(source), result, &error);
    GErrorPtr owned(error);
    (*watch)->exited = true;
    if (!waited) return;
    GSubprocess* process = G_SUBPROCESS(source);
    ProcessExit exit;
    if (g_subprocess_get_if_signaled(process)) {
      exit.signaled = true;
      exit.status = g_subprocess_get_term_sig(process);
    } else {
      exit.status = g_subprocess_get_exit_status(process);
    }
    // Runs on the main context that started the wait.
    if (auto handler = std::move((*watch)->handler)) handler(exit);
  }

  GObjectPtr<GSubprocess> process_;
  int64_t pid_;
  WatchRef watch_;
  std::shared_ptr<TrackedTree> tree_;
};

// Runs in the child between fork and exec: only async-signal-safe calls.
void prepareEngineChild(gpointer data) {
  // A group of its own, so that quitting reaches whatever the engine starts.
  ::setpgid(0, 0);
  // The engine goes when the shell's process goes, even by SIGKILL.
  ::prctl(PR_SET_PDEATHSIG, SIGTERM);
  // The shell may have died before the line above took effect.
  const auto parent = static_cast<pid_t>(reinterpret_cast<intptr_t>(data));
  if (::getppid() != parent) ::_exit(1);
}

std::vector<std::string> environmentEntries(const std::map<std::string, std::string>& env) {
  std::vector<std::string> entries;
  entries.reserve(env.size());
  for (const auto& [name, value] : env) entries.push_back(name + "=" + value);
  return entries;
}

// A NULL-terminated view of `strings`, valid while they live.
std::vector<gchar*> cStringArray(std::vector<std::string>& strings) {
  std::vector<gchar*> array;
  array.reserve(strings.size() + 1);
  for (auto& s : strings) array.push_back(s.data());
  array.push_back(nullptr);
  return array;
}

}  // namespace

std::map<std::string, std::string> GioProcessLauncher::environment() {
  std::map<std::string, std::string> env;
  const GStrvPtr entries(g_get_environ());
  for (gchar** entry = entries.get(); entry && *entry; ++entry) {
    const std::string text(*entry);
    const auto equals = text.find('=');
    if (equals == std::string::npos) continue;
    env.emplace(text.substr(0, equals), text.substr(equals + 1));
  }
  return env;
}

void GioProcessLauncher::stopLeftovers(std::function<void(size_t stopped)> done) {
  stopLeftoverTrees(std::move(done));
}

LaunchResult GioProcessLauncher::launch(const ProcessSpec& processSpec) {
  auto launcher = GObjectPtr<GSubprocessLauncher>::adopt(g_subprocess_launcher_new(kLaunchFlags));
  std::vector<std::string> envEntries = environmentEntries(processSpec.environment);
  std::vector<gchar*> envp = cStringArray(envEntries);
  g_subprocess_launcher_set_environ(launcher.get(), envp.data());
  g_subprocess_launcher_set_cwd(launcher.get(), processSpec.workingDirectory.c_str());
  g_subprocess_launcher_set_child_setup(
      launcher.get(), &prepareEngineChild,
      reinterpret_cast<gpointer>(static_cast<intptr_t>(::getpid())), nullptr);

  std::vector<std::string> argvStrings{processSpec.executable};
  argvStrings.insert(argvStrings.end(), processSpec.arguments.begin(), processSpec.arguments.end());
  std::vector<gchar*> argv = cStringArray(argvStrings);

  GError* error = nullptr;
  auto process = GObjectPtr<GSubprocess>::adopt(
      g_subprocess_launcher_spawnv(launcher.get(), argv.data(), &error));
  GErrorPtr owned(error);
  if (!process) return {nullptr, owned ? owned->message : "the process could not be started"};

  const gchar* identifier = g_subprocess_get_identifier(process.get());
  const int64_t pid = identifier ? g_ascii_strtoll(identifier, nullptr, 10) : 0;
  return {std::make_shared<GioChildProcess>(std::move(process), pid), {}};
}

}  // namespace vonel::platform::gtk
