/*
 * Follows the tree of a started child by scanning the user's processes repeatedly, each scan
 * seeded with the result of the one before, and mirrors the found set in a file in the user's
 * runtime directory. A stop scans once more, opens a handle per process and signals through those
 * handles; a main-loop timer or a forked helper then follows up with SIGKILL. A record can outlive
 * its shell, and a later run reads it to stop what is left. Tracking has to end before a stop
 * begins, since its tick rewrites the record that the stop removes.
 */
#include "platform/gtk/process_tree.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <utility>

#include "platform/gtk/c_callback.h"

namespace vonel::platform::gtk {

namespace {

constexpr guint kTrackIntervalSeconds = 1;
constexpr guint kStopPollMilliseconds = 50;
// SIGTERM first; whatever is left after this gets SIGKILL.
constexpr int kGraceMilliseconds = 2000;
// A process that SIGKILL has not ended by then (in uninterruptible sleep) is not waited for.
constexpr int kGiveUpMilliseconds = 3000;
constexpr const char* kRecordDirectory = "/vonel-engine";
constexpr std::string_view kRecordSuffix = ".pids";

std::string recordDirectory() {
  return std::string(g_get_user_runtime_dir()) + kRecordDirectory;
}

// The start time goes with the pid because the kernel reuses pids; together they name one process.
ProcessIdentity ownIdentity() {
  const auto self = readProcess(::getpid());
  return {::getpid(), self ? self->startTime : 0};
}

// Named after the shell that started the tree, so the next run can tell whether it still lives.
std::string recordPathFor(const ProcessIdentity& root) {
  const ProcessIdentity owner = ownIdentity();
  return recordDirectory() + "/" + std::to_string(owner.pid) + "-" +
         std::to_string(owner.startTime) + "-" + std::to_string(root.pid) +
         std::string(kRecordSuffix);
}

// Reads the owner back from a name made by recordPathFor: "812-4400-977.pids" becomes the line
// "812 4400", so pid 812 started at 4400; the root's pid is not needed. The suffix test also skips
// ".", ".." and the ".pids.tmp" files of writeRecordFile.
std::optional<ProcessIdentity> recordOwner(std::string_view name) {
  if (!name.ends_with(kRecordSuffix)) return std::nullopt;
  const size_t first = name.find('-');
  const size_t second = name.find('-', first == std::string_view::npos ? 0 : first + 1);
  if (first == std::string_view::npos || second == std::string_view::npos) return std::nullopt;
  const auto identities =
      parseIdentities(std::string(name.substr(0, first)) + " " +
                      std::string(name.substr(first + 1, second - first - 1)) + "\n");
  if (identities.empty()) return std::nullopt;
  return identities.front();
}

// A zombie counts as ended, and a different start time means the pid now belongs to another
// process.
bool isRunning(const ProcessIdentity& who) {
  const auto now = readProcess(who.pid);
  return now && !now->zombie && now->startTime == who.startTime;
}

std::optional<std::string> readRecord(const std::string& path) {
  // O_NONBLOCK keeps the open from hanging on a FIFO, and O_NOFOLLOW refuses a symbolic link as
  // the last path component.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
  if (fd < 0) return std::nullopt;
  std::string text;
  char buffer[4096];
  for (ssize_t n; (n = ::read(fd, buffer, sizeof buffer)) > 0;) text.append(buffer, n);
  ::close(fd);
  return text;
}

void writeRecordFile(const std::string& path, const std::string& text) {
  ::mkdir(recordDirectory().c_str(), 0700);
  // Written beside the record and renamed over it, so a reader sees the old list or the new one,
  // not half of one. A short write counts as failure and leaves the previous record in place.
  const std::string temporary = path + ".tmp";
  const int fd =
      ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return;
  const bool whole = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  ::close(fd);
  if (!whole || ::rename(temporary.c_str(), path.c_str()) != 0) ::unlink(temporary.c_str());
}

std::vector<ProcessInfo> liveMembers(const std::vector<ProcessIdentity>& known) {
  return treeMembers(userProcesses(static_cast<uint32_t>(::getuid())), known);
}

// Processes that cannot be opened are left out, so positions do not match `identities`. The caller
// owns the descriptors and closes them with closeAll.
std::vector<int> openHandles(const std::vector<ProcessIdentity>& identities) {
  std::vector<int> handles;
  for (const auto& who : identities)
    if (const int handle = openProcessHandle(who); handle >= 0) handles.push_back(handle);
  return handles;
}

void signalAll(const std::vector<int>& handles, int signal) {
  for (const int handle : handles) signalProcessHandle(handle, signal);
}

void closeAll(std::vector<int>& handles) {
  for (const int handle : handles) ::close(handle);
  handles.clear();
}

// A stop watched on the main loop.
struct Stopping {
  std::vector<ProcessIdentity> known;
  std::vector<int> handles;
  std::string record;
  std::function<void()> done;
  int elapsed = 0;
  bool killed = false;
};

gboolean stoppingTick(Stopping& stopping) {
  // Time is counted in ticks, not read from a clock: the 40th tick (40 × 50 = 2000) sends SIGKILL
  // and the 60th (3000) gives up.
  stopping.elapsed += static_cast<int>(kStopPollMilliseconds);
  // True for an empty list too, so a stop that found nothing finishes at its first tick.
  const bool allEnded =
      std::all_of(stopping.handles.begin(), stopping.handles.end(), processHandleEnded);
  if (allEnded || stopping.elapsed >= kGiveUpMilliseconds) {
    closeAll(stopping.handles);
    // After giving up the record stays, so a later run can still find the survivors.
    if (allEnded && !stopping.record.empty()) ::unlink(stopping.record.c_str());
    if (stopping.done) stopping.done();
    return G_SOURCE_REMOVE;
  }
  if (!stopping.killed && stopping.elapsed >= kGraceMilliseconds) {
    stopping.killed = true;
    // Whatever the tree started in the meantime goes too.
    std::vector<int> joined = openHandles(identitiesOf(liveMembers(stopping.known)));
    // Joined handles may repeat processes already in the list; each is a descriptor of its own and
    // is closed separately.
    stopping.handles.insert(stopping.handles.end(), joined.begin(), joined.end());
    signalAll(stopping.handles, SIGKILL);
  }
  return G_SOURCE_CONTINUE;
}

void watchStop(std::vector<ProcessIdentity> known, std::vector<int> handles, std::string record,
               std::function<void()> done) {
  // The source owns the stop and drops it after the last tick.
  using Tick = CCallback<&stoppingTick>;
  g_timeout_add_full(
      G_PRIORITY_DEFAULT, kStopPollMilliseconds, Tick::call,
      Tick::box(Stopping{std::move(known), std::move(handles), std::move(record), std::move(done)}),
      Tick::destroy);
}

// GLib reaps the helper before calling this, so nothing is left to do.
void forgetHelper(GPid, gint, gpointer) {}

// The shell is quitting and its main loop ends: a forked child of its own sends the SIGKILL.
// Between fork and exit it makes only async-signal-safe calls, on what was prepared before.
void killLaterInHelper(std::vector<int> handles, const std::string& record) {
  // Ascending order lets the child close the gaps between handles in one pass: with 7 and 9 it
  // closes 3 to 6, then 8, then 10 and up.
  std::sort(handles.begin(), handles.end());
  std::vector<pollfd> polls;
  for (const int handle : handles) polls.push_back({handle, POLLIN, 0});
  const char* recordPath = record.empty() ? nullptr : record.c_str();
  const pid_t helper = ::fork();
  if (helper == 0) {
    for (const int signal : {SIGTERM, SIGINT, SIGHUP}) ::signal(signal, SIG_DFL);
    // Nothing of the shell's stays open here (its bus connection, its display).
    unsigned first = 3;
    for (const int handle : handles) {
      if (static_cast<unsigned>(handle) > first) ::close_range(first, handle - 1, 0);
      first = static_cast<unsigned>(handle) + 1;
    }
    ::close_range(first, ~0U, 0);
    for (int waited = 0; waited < kGraceMilliseconds; waited += kStopPollMilliseconds) {
      // A handle polls readable once its process has ended, so a count equal to the list's size
      // means all are gone and the wait stops early.
      if (::poll(polls.data(), polls.size(), 0) == static_cast<int>(polls.size())) break;
      ::poll(nullptr, 0, kStopPollMilliseconds);
    }
    // A handle stays bound to its process, so signalling one that has ended fails instead of
    // reaching a new owner of the pid.
    for (const int handle : handles) ::syscall(SYS_pidfd_send_signal, handle, SIGKILL, nullptr, 0);
    if (recordPath) ::unlink(recordPath);
    ::_exit(0);
  }
  if (helper > 0) g_child_watch_add(helper, &forgetHelper, nullptr);
  // The child has its own copies from the fork, so closing these does not disturb it.
  closeAll(handles);
}

}  // namespace

// The path is fixed here and keeps the root's pid even after the root itself has ended.
TrackedTree::TrackedTree(ProcessIdentity root) : members_{root}, recordPath_(recordPathFor(root)) {}

TrackedTree::~TrackedTree() = default;

void TrackedTree::track() {
  // Scans at once, so the record need not wait a second for the first tick.
  refresh();
  using Tick = CCallback<&TrackedTree::onTick>;
  timer_ = SourceHandle(g_timeout_add_seconds_full(G_PRIORITY_LOW, kTrackIntervalSeconds,
                                                   Tick::call, Tick::borrow(*this), nullptr));
}

gboolean TrackedTree::onTick() {
  refresh();
  if (!members_.empty()) return G_SOURCE_CONTINUE;
  // GLib destroys the source on G_SOURCE_REMOVE, so the handle lets go of it first.
  timer_.forget();
  return G_SOURCE_REMOVE;
}

void TrackedTree::refresh() {
  members_ = identitiesOf(liveMembers(members_));
  writeRecord();
}

void TrackedTree::writeRecord() {
  const std::string text = formatIdentities(members_);
  // The tick runs every second; an unchanged set costs no disk write.
  if (text == recordText_) return;
  recordText_ = text;
  if (members_.empty())
    ::unlink(recordPath_.c_str());
  else
    writeRecordFile(recordPath_, text);
}

void TrackedTree::stop(std::function<void()> stopped) {
  timer_.remove();
  // Catches processes started since the last tick.
  members_ = identitiesOf(liveMembers(members_));
  std::vector<int> handles = openHandles(members_);
  signalAll(handles, SIGTERM);
  // A stopped member receives the SIGTERM only once it runs again.
  signalAll(handles, SIGCONT);
  // With a callback, even an empty tree goes through the timer, so `stopped` does not run inside
  // this call. The watch gets copies of the members and the path and does not need this object
  // afterwards.
  if (stopped)
    watchStop(members_, std::move(handles), recordPath_, std::move(stopped));
  else if (!handles.empty())
    killLaterInHelper(std::move(handles), recordPath_);
  else
    ::unlink(recordPath_.c_str());
}

void stopLeftoverTrees(std::function<void(size_t stopped)> done) {
  const std::string directory = recordDirectory();
  std::vector<ProcessIdentity> recorded;
  std::vector<std::string> records;
  if (DIR* listing = ::opendir(directory.c_str())) {
    while (const dirent* entry = ::readdir(listing)) {
      const auto owner = recordOwner(entry->d_name);
      // A record of a shell that still runs is that shell's business.
      if (!owner || isRunning(*owner)) continue;
      const std::string path = directory + "/" + entry->d_name;
      if (const auto text = readRecord(path)) {
        const auto identities = parseIdentities(*text);
        recorded.insert(recorded.end(), identities.begin(), identities.end());
      }
      // Added even when its text could not be read, so the record is removed all the same.
      records.push_back(path);
    }
    ::closedir(listing);
  }
  const auto members = recorded.empty() ? recorded : identitiesOf(liveMembers(recorded));
  std::vector<int> handles = openHandles(members);
  // Taken now because the handles are moved into the watch below.
  const size_t count = handles.size();
  if (handles.empty()) {
    // The usual start: nothing to wait for, so the start-up path goes on at once.
    for (const auto& path : records) ::unlink(path.c_str());
    done(0);
    return;
  }
  signalAll(handles, SIGTERM);
  signalAll(handles, SIGCONT);
  // No record path is passed: several records may be involved, and the callback removes them all,
  // also when the wait was given up.
  watchStop(members, std::move(handles), {},
            [records = std::move(records), count, done = std::move(done)] {
              for (const auto& path : records) ::unlink(path.c_str());
              done(count);
            });
}

}  // namespace vonel::platform::gtk
