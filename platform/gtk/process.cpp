#include "platform/gtk/process.h"

#include <gio/gio.h>
#include <signal.h>
#include <string.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <vector>

#include "platform/gtk/c_callback.h"
#include "platform/gtk/gobject_ptr.h"
#include "platform/gtk/own_environment.h"
#include "platform/gtk/recorded_trees.h"
#include "platform/posix/engine_record.h"
#include "platform/posix/keeper_protocol.h"
#include "platform/posix/proc_reader.h"

namespace vonel::platform::gtk {

namespace {

// The keeper's standard output is its report; the engine's output is discarded by the keeper.
constexpr GSubprocessFlags kKeeperFlags = static_cast<GSubprocessFlags>(
    G_SUBPROCESS_FLAGS_STDOUT_PIPE | G_SUBPROCESS_FLAGS_STDERR_SILENCE |
    G_SUBPROCESS_FLAGS_STDIN_INHERIT);
// A stop that asked to be told waits at most this long for the keeper (it kills at 2 s).
constexpr guint kStopGiveUpMilliseconds = 3000;
// Parent links followed from a process up to the keeper.
constexpr int kMaxTreeDepth = 256;

// What the keeper has told, shared with the pending reads and waits, which may outlive the
// process object.
struct KeeperState {
  int64_t keeperPid = 0;
  std::string token;
  std::string record;
  GObjectPtr<GDataInputStream> lines;
  bool engineExited = false;
  bool reportEnded = false;  // the keeper's output reached its end
  bool keeperExited = false;
  bool keeperEmptied = false;  // the keeper exited because nothing of the tree was left
  bool watchingTree = false;
  bool gone = false;  // the keeper and everything it kept are gone
  ProcessExit keeperExit;
  std::function<void(const ProcessExit&)> exitHandler;
  std::function<void()> treeEnded;
  std::function<void()> stopped;
  SourceHandle stopGiveUp;
};
using StateRef = std::shared_ptr<KeeperState>;

void runOnce(std::function<void()>& work) {
  if (work) std::exchange(work, nullptr)();
}

void engineEnded(KeeperState& state, const ProcessExit& exit) {
  if (state.engineExited) return;
  state.engineExited = true;
  if (auto handler = std::move(state.exitHandler)) handler(exit);
}

void treeGone(KeeperState& state) {
  state.gone = true;
  removeEngineRecord(state.record);
  runOnce(state.treeEnded);
  state.stopGiveUp.remove();
  runOnce(state.stopped);
}

// Both the keeper's report and its exit are in: the tree is gone, or lost its keeper.
void keeperGone(const StateRef& state) {
  // A keeper that died before it could report the engine's end leaves the engine on its own
  // (its parent-death signal is SIGTERM): the keeper's end stands for the engine's.
  ProcessExit lost = state->keeperExit;
  lost.treeRemains = !state->keeperEmptied;
  engineEnded(*state, lost);
  if (state->keeperEmptied) {
    treeGone(*state);
    return;
  }
  // What it kept is found by the start's token and stopped that way.
  stopTokenProcesses(state->token, [state](size_t) { treeGone(*state); });
}

void onReportLine(std::unique_ptr<StateRef> ref, GObject* source, GAsyncResult* result);

void readReport(StateRef state) {
  using Line = CCallback<&onReportLine>;
  g_data_input_stream_read_line_async(state->lines.get(), G_PRIORITY_DEFAULT, nullptr, Line::call,
                                      Line::handOver(std::make_unique<StateRef>(state)));
}

void onReportLine(std::unique_ptr<StateRef> ref, GObject* source, GAsyncResult* result) {
  StateRef state = *ref;
  GError* error = nullptr;
  gsize length = 0;
  GCharPtr line(
      g_data_input_stream_read_line_finish(G_DATA_INPUT_STREAM(source), result, &length, &error));
  GErrorPtr owned(error);
  if (!line) {
    state->reportEnded = true;
    if (state->keeperExited) keeperGone(state);
    return;
  }
  const auto message = parseKeeperMessage(std::string_view(line.get(), length));
  if (message && (message->kind == KeeperMessage::Kind::Exited ||
                  message->kind == KeeperMessage::Kind::Signaled))
    engineEnded(*state, {message->kind == KeeperMessage::Kind::Signaled,
                         static_cast<int>(message->value), message->remaining});
  readReport(std::move(state));
}

void onKeeperExited(std::unique_ptr<StateRef> ref, GObject* source, GAsyncResult* result) {
  StateRef state = *ref;
  GError* error = nullptr;
  const bool waited = g_subprocess_wait_finish(G_SUBPROCESS(source), result, &error);
  GErrorPtr owned(error);
  GSubprocess* keeper = G_SUBPROCESS(source);
  state->keeperExited = true;
  if (waited && g_subprocess_get_if_signaled(keeper)) {
    state->keeperExit = {true, g_subprocess_get_term_sig(keeper), false};
  } else if (waited) {
    state->keeperExit = {false, g_subprocess_get_exit_status(keeper), false};
    state->keeperEmptied = state->keeperExit.status == 0;
  }
  if (state->reportEnded) keeperGone(state);
}

void giveUpStop(KeeperState& state) {
  state.stopGiveUp.forget();
  runOnce(state.stopped);
}

class KeptProcess : public ChildProcess {
 public:
  KeptProcess(GObjectPtr<GSubprocess> keeper, int64_t enginePid, StateRef state)
      : keeper_(std::move(keeper)), enginePid_(enginePid), state_(std::move(state)) {
    using Exited = CCallback<&onKeeperExited>;
    g_subprocess_wait_async(keeper_.get(), nullptr, Exited::call,
                            Exited::handOver(std::make_unique<StateRef>(state_)));
    readReport(state_);
  }

  int64_t processId() const override { return enginePid_; }

  bool isRunning() const override {
    if (state_->keeperExited) return false;
    return !state_->engineExited || state_->watchingTree;
  }

  void terminate(std::function<void()> stopped) override {
    if (state_->gone) {
      if (stopped) addSource(SourceTime::idle(G_PRIORITY_DEFAULT), std::move(stopped));
      return;
    }
    if (stopped) {
      state_->stopped = std::move(stopped);
      state_->stopGiveUp =
          SourceHandle(addSource(SourceTime::afterMilliseconds(kStopGiveUpMilliseconds),
                                 [&state = *state_] { giveUpStop(state); }));
    }
    // The keeper stops the tree and exits; one already gone left its tree to the token stop.
    if (!state_->keeperExited) g_subprocess_send_signal(keeper_.get(), SIGTERM);
  }

  void setExitHandler(std::function<void(const ProcessExit&)> handler) override {
    state_->exitHandler = std::move(handler);
  }

  bool treeContains(int64_t pid) const override {
    // The keeper is a subreaper: whatever the engine started has it as an ancestor.
    for (int depth = 0; depth < kMaxTreeDepth && pid > 1; ++depth) {
      if (pid == state_->keeperPid) return depth > 0;
      const auto info = readProcess(pid);
      if (!info) return false;
      pid = info->parent;
    }
    return false;
  }

  void watchTree(std::function<void()> ended) override {
    state_->watchingTree = true;
    state_->treeEnded = std::move(ended);
  }

 private:
  GObjectPtr<GSubprocess> keeper_;
  int64_t enginePid_;
  StateRef state_;
};

// Runs in the child between fork and exec: only async-signal-safe calls.
void prepareKeeperChild(gpointer data) {
  // A group of its own: a terminal's Ctrl+C to the shell's group does not reach the tree.
  ::setpgid(0, 0);
  // The keeper stops the tree when the shell's process goes, even by SIGKILL.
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

// As GLib words a failed execution, so the message reads the same whoever executed.
std::string executionFailure(const std::string& executable, int error) {
  return "Failed to execute child process “" + executable + "” (" + g_strerror(error) + ")";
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
  removeOwnVariables(env);
  return env;
}

void GioProcessLauncher::stopLeftovers(std::function<void(const LeftoverStop&)> done) {
  stopLeftoverTrees(std::move(done));
}

LaunchResult GioProcessLauncher::launch(const ProcessSpec& processSpec) {
  if (::access(keeperPath_.c_str(), X_OK) != 0)
    return {nullptr, "the engine's keeper " + keeperPath_ + " cannot be run"};
  auto state = std::make_shared<KeeperState>();
  state->token = makeEngineToken();
  auto environment = processSpec.environment;
  environment[kEngineTokenVariable] = state->token;

  auto launcher = GObjectPtr<GSubprocessLauncher>::adopt(g_subprocess_launcher_new(kKeeperFlags));
  std::vector<std::string> envEntries = environmentEntries(environment);
  std::vector<gchar*> envp = cStringArray(envEntries);
  g_subprocess_launcher_set_environ(launcher.get(), envp.data());
  g_subprocess_launcher_set_cwd(launcher.get(), processSpec.workingDirectory.c_str());
  g_subprocess_launcher_set_child_setup(
      launcher.get(), &prepareKeeperChild,
      reinterpret_cast<gpointer>(static_cast<intptr_t>(::getpid())), nullptr);

  std::vector<std::string> argvStrings{keeperPath_, processSpec.executable};
  argvStrings.insert(argvStrings.end(), processSpec.arguments.begin(), processSpec.arguments.end());
  std::vector<gchar*> argv = cStringArray(argvStrings);

  GError* error = nullptr;
  auto keeper = GObjectPtr<GSubprocess>::adopt(
      g_subprocess_launcher_spawnv(launcher.get(), argv.data(), &error));
  GErrorPtr owned(error);
  if (!keeper) return {nullptr, owned ? owned->message : "the keeper could not be started"};
  const gchar* identifier = g_subprocess_get_identifier(keeper.get());
  state->keeperPid = identifier ? g_ascii_strtoll(identifier, nullptr, 10) : 0;

  // The keeper's first line follows its fork and the engine's exec at once: read here, so the
  // launch answers with the engine's id or the reason it could not run.
  state->lines = GObjectPtr<GDataInputStream>::adopt(
      g_data_input_stream_new(g_subprocess_get_stdout_pipe(keeper.get())));
  gsize length = 0;
  GCharPtr line(g_data_input_stream_read_line(state->lines.get(), &length, nullptr, nullptr));
  const auto first = line ? parseKeeperMessage(std::string_view(line.get(), length)) : std::nullopt;
  if (!first || first->kind != KeeperMessage::Kind::Started) {
    g_subprocess_wait(keeper.get(), nullptr, nullptr);
    if (first && first->kind == KeeperMessage::Kind::Failed)
      return {nullptr, executionFailure(processSpec.executable, static_cast<int>(first->value))};
    return {nullptr, "the engine's keeper " + keeperPath_ + " ended without starting the engine"};
  }
  state->record = recordEngineStart(state->token, state->keeperPid);
  return {std::make_shared<KeptProcess>(std::move(keeper), first->value, std::move(state)), {}};
}

}  // namespace vonel::platform::gtk
