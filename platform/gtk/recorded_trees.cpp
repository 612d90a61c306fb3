#include "platform/gtk/recorded_trees.h"

#include <glib.h>
#include <unistd.h>

#include <chrono>
#include <utility>
#include <vector>

#include "platform/gtk/c_callback.h"
#include "platform/posix/engine_record.h"
#include "platform/posix/keeper_protocol.h"
#include "platform/posix/proc_reader.h"
#include "platform/posix/process_tree.h"

namespace vonel::platform::gtk {

namespace {

// A process that SIGKILL has not ended by then (in uninterruptible sleep) is not waited for.
constexpr auto kGiveUp = std::chrono::milliseconds(3000);
constexpr std::string_view kRecordSuffix = ".token";
// Records of the tree scan that came before the keeper: they name no token, so nothing is
// signalled from them; they are removed once their writer is gone.
constexpr std::string_view kOldRecordSuffix = ".pids";

std::string recordFolder() {
  const char* runtime = g_getenv("XDG_RUNTIME_DIR");
  return engineRecordFolder(runtime ? runtime : "", static_cast<uint32_t>(::getuid()));
}

// "PID-START-..." names the run that wrote it, so the next run can tell whether it still lives.
std::optional<ProcessIdentity> recordWriter(std::string_view name) {
  const size_t first = name.find('-');
  const size_t second = name.find('-', first == std::string_view::npos ? 0 : first + 1);
  if (first == std::string_view::npos || second == std::string_view::npos) return std::nullopt;
  const auto identities =
      parseIdentities(std::string(name.substr(0, first)) + " " +
                      std::string(name.substr(first + 1, second - first - 1)) + "\n");
  if (identities.empty()) return std::nullopt;
  return identities.front();
}

// The user's live processes started under one of `tokens`.
std::vector<ProcessIdentity> tokenProcesses(const std::vector<std::string>& tokens) {
  std::vector<ProcessIdentity> found;
  for (const auto& process : userProcesses(static_cast<uint32_t>(::getuid()))) {
    if (process.zombie || process.pid == ::getpid()) continue;
    for (const auto& token : tokens)
      if (environmentHasToken(process.pid, kEngineTokenVariable, token)) {
        found.push_back({process.pid, process.startTime});
        break;
      }
  }
  return found;
}

// A stop watched on the main loop: the tree is looked at again at each tick.
struct Stopping {
  std::vector<std::string> tokens;
  TreeStop stop;
  std::function<void()> done;
};

// True while the stop goes on.
bool stoppingTick(Stopping& stopping) {
  const auto now = TreeStop::Clock::now();
  stopping.stop.look(tokenProcesses(stopping.tokens), now);
  if (stopping.stop.allEnded() || now - stopping.stop.began() >= kGiveUp) {
    if (stopping.done) std::exchange(stopping.done, nullptr)();
    return false;
  }
  return true;
}

void stopTokens(std::vector<std::string> tokens, std::function<void(size_t stopped)> done) {
  if (tokens.empty()) {
    done(0);
    return;
  }
  TreeStop stop(TreeStop::Clock::now());
  const size_t count = stop.look(tokenProcesses(tokens), TreeStop::Clock::now());
  if (stop.allEnded()) {
    done(count);
    return;
  }
  addSource(SourceTime::afterMilliseconds(TreeStop::kLookInterval.count()),
            [stopping = Stopping{std::move(tokens), std::move(stop),
                                 [count, done = std::move(done)] { done(count); }}]() mutable {
              return stoppingTick(stopping);
            });
}

}  // namespace

std::string recordEngineStart(const std::string& token, int64_t keeperPid) {
  // Checked anew at each start: the folder may have been replaced meanwhile.
  const RecordFolder folder = openRecordFolder(recordFolder(), /*create=*/true);
  if (folder.fd < 0) return {};
  const ProcessIdentity writer = ownIdentity();
  const std::string name = std::to_string(writer.pid) + "-" + std::to_string(writer.startTime) +
                           "-" + std::to_string(keeperPid) + std::string(kRecordSuffix);
  const bool written = writeRecordFile(folder.fd, name, token + "\n");
  ::close(folder.fd);
  return written ? name : std::string();
}

void removeEngineRecord(const std::string& name) {
  if (name.empty()) return;
  const RecordFolder folder = openRecordFolder(recordFolder(), /*create=*/false);
  if (folder.fd < 0) return;
  ::unlinkat(folder.fd, name.c_str(), 0);
  ::close(folder.fd);
}

void stopTokenProcesses(const std::string& token, std::function<void(size_t stopped)> done) {
  stopTokens({token}, std::move(done));
}

void stopLeftoverTrees(std::function<void(const LeftoverStop&)> done) {
  const std::string path = recordFolder();
  const RecordFolder folder = openRecordFolder(path, /*create=*/false);
  if (folder.fd < 0) {
    // A missing folder is the usual first start; anything else is worth a line.
    done({0, folder.problem == "is missing" ? std::string() : path + " " + folder.problem});
    return;
  }
  std::vector<std::string> tokens;
  std::vector<std::string> records;
  for (const auto& name : recordNames(folder.fd)) {
    const bool current = name.ends_with(kRecordSuffix);
    if (!current && !name.ends_with(kOldRecordSuffix)) continue;
    const auto writer = recordWriter(name);
    // A record of a run that still lives is that run's business.
    if (!writer || isRunning(*writer)) continue;
    if (const auto text = current ? readRecordFile(folder.fd, name) : std::nullopt) {
      const std::string token = text->substr(0, text->find('\n'));
      if (isEngineToken(token)) tokens.push_back(token);
    }
    records.push_back(name);
  }
  // The folder is held open until the records are removed: the same folder, whatever happens to
  // its path meanwhile.
  stopTokens(std::move(tokens), [fd = folder.fd, records = std::move(records),
                                 done = std::move(done)](size_t stopped) {
    for (const auto& name : records) ::unlinkat(fd, name.c_str(), 0);
    ::close(fd);
    done({stopped, {}});
  });
}

}  // namespace vonel::platform::gtk
