#include "alerts/queue_relay.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <set>
#include <utility>

namespace vonel::alerts {

namespace {

// Most lines are short: a small read finds them; a larger one is made only for a long line.
constexpr std::size_t kSmallReadBytes = 64 * 1024;
// A queue this small is looked at before it is claimed, so a blank one is left as it is.
constexpr std::size_t kBlankProbeBytes = 64 * 1024;
// The longest line-break character is three bytes: a skip keeps the last two for the next read.
constexpr std::size_t kLineBreakTail = 2;

std::size_t offsetIn(const std::string& text, std::string_view part) {
  return static_cast<std::size_t>(part.data() - text.data());
}

}  // namespace

QueueRelay::QueueRelay(RelayOutlets outlets) : outlets_(std::move(outlets)) {}

void QueueRelay::tick(const std::string& dataDirectory, double now) {
  if (stopped_) return;
  dataDirectory_ = dataDirectory;
  if (!holdDrainLock()) return;
  if (!listed_ && !adoptLeftovers(now)) return;
  if (!behind_ && now >= claimRetryAt_) claimQueue(now);
  fill(kTickReadBytes, now);
  dispatch(true, now);
  record();
  retire(now);
  reportLines();
}

// Bad lines cost one log line a tick, however many there were.
void QueueRelay::reportLines() {
  if (linesMended_ == 0 && linesDropped_ == 0) return;
  outlets_.log("notify queue: " + std::to_string(linesMended_) +
               " lines mended (U+FFFD for bytes that are not UTF-8 and lone surrogates), " +
               std::to_string(linesDropped_) + " dropped (not an alert)");
  linesMended_ = linesDropped_ = 0;
}

void QueueRelay::delivered(std::uint64_t ticket, double now, const std::string& unexpectedReply) {
  bool byService = false;
  for (Entry& entry : outstanding_) {
    if (entry.ticket != ticket || entry.stage != Stage::Handed) continue;
    entry.stage = Stage::Done;
    entry.alert.reset();
    byService = byService || !entry.bannered;
  }
  if (awaiting_ > 0) --awaiting_;
  if (byService) noteReply(unexpectedReply);
  if (byService) {
    // The service works again: the next trouble is worth a line of its own, and once nothing
    // waits for room the back-off starts afresh.
    failureLogged_.clear();
    bannerUntil_ = 0;
    atCapacitySince_.reset();
    if (std::none_of(outstanding_.begin(), outstanding_.end(),
                     [](const Entry& entry) { return entry.stage == Stage::Retry; }))
      capacityRetryDelay_ = 0;
  }
  record();
  if (stopped_) return;
  // An answer makes room: the next alerts go at once rather than at the next tick.
  fill(kMaxLineBytes, now);
  dispatch(false, now);
  record();
}

void QueueRelay::failed(std::uint64_t ticket, const platform::PostingError& error, double now) {
  if (awaiting_ > 0) --awaiting_;
  if (stopped_) return;  // stays on record: shown at the next start
  const bool again = error.failure == platform::PostingFailure::AtCapacity ||
                     error.failure == platform::PostingFailure::NoAnswer;
  for (Entry& entry : outstanding_)
    if (entry.ticket == ticket && entry.stage == Stage::Handed)
      entry.stage = again ? Stage::Retry : Stage::ForBanner;
  noteFailure(error, now);
  fill(kMaxLineBytes, now);
  dispatch(false, now);
  record();
}

void QueueRelay::roomMade(double now) {
  if (stopped_) return;
  retryAt_ = 0;
  dispatch(false, now);
  record();
}

// A reply of another type is an answer all the same: one line per spell of them.
void QueueRelay::noteReply(const std::string& unexpectedReply) {
  if (unexpectedReply.empty()) {
    unexpectedReplyLogged_ = false;
  } else if (!std::exchange(unexpectedReplyLogged_, true)) {
    outlets_.log("notify queue: the notification service answers with " + unexpectedReply +
                 " instead of a notification id; its alerts count as shown");
  }
}

// One line per kind of trouble until the service takes an alert again.
void QueueRelay::noteFailure(const platform::PostingError& error, double now) {
  using platform::PostingFailure;
  const bool first = failureLogged_.insert(error.failure).second;
  switch (error.failure) {
    case PostingFailure::AtCapacity:
      if (!atCapacitySince_ || now < *atCapacitySince_) atCapacitySince_ = now;
      // Refusals of one round of postings make one step of the back-off.
      if (now >= retryAt_) {
        capacityRetryDelay_ = capacityRetryDelay_ == 0
                                  ? kFirstCapacityRetrySeconds
                                  : std::min(capacityRetryDelay_ * 2, kMaxCapacityRetrySeconds);
        retryAt_ = now + capacityRetryDelay_;
      }
      if (first)
        outlets_.log("notify queue: the notification service is at its limit (" + error.text +
                     "); alerts wait for room");
      break;
    case PostingFailure::NoAnswer:
      retryAt_ = std::max(retryAt_, now + kNoAnswerRetrySeconds);
      if (first)
        outlets_.log("notify queue: no answer from the notification service (" + error.text +
                     "); those alerts are posted again");
      break;
    case PostingFailure::TimedOut:
      bannerUntil_ = now + kTimedOutServiceRestSeconds;
      if (first)
        outlets_.log("notify queue: the notification service did not answer in time (" +
                     error.text + "); its alerts go to the banner");
      break;
    case PostingFailure::Refused:
      break;  // each refusal is logged by the caller with the service's words
  }
}

bool QueueRelay::workPending() const {
  if (stopped_) return false;
  return !files_.empty() || !pending_.empty() || !outstanding_.empty() || behind_ ||
         claimRetryDelay_ > 0;
}

void QueueRelay::stop() {
  stopped_ = true;
}

bool QueueRelay::holdDrainLock() {
  if (drainLock_.held()) return true;
  const std::string path = pathOf(kDrainLockFileName);
  switch (drainLock_.tryAcquire(path)) {
    case platform::ExclusiveFileLock::Result::Held:
      if (!drainLock_.movedAside().empty())
        outlets_.log("notify queue: " + path + " was not a lock file; moved to " +
                     drainLock_.movedAside());
      if (lockRefusalLogged_) outlets_.log("notify queue: draining " + dataDirectory_ + " now");
      lockRefusalLogged_ = false;
      return true;
    case platform::ExclusiveFileLock::Result::Busy:
      if (!lockRefusalLogged_)
        outlets_.log("notify queue: another Vonel drains " + dataDirectory_ +
                     "; this one leaves the queue alone");
      break;
    case platform::ExclusiveFileLock::Result::Failed:
      if (!lockRefusalLogged_)
        outlets_.log("notify queue: cannot lock " + path + ": " + drainLock_.error() +
                     "; the queue is not drained");
      break;
  }
  lockRefusalLogged_ = true;
  return false;
}

void QueueRelay::logOnce(const std::string& key, const std::string& line) {
  if (logged_.insert(key).second) outlets_.log(line);
}

// Claimed files that a crash or a quit left behind come first, in the order of their claims.
bool QueueRelay::adoptLeftovers(double now) {
  const auto names = claimedFileNames(dataDirectory_);
  if (!names) return false;
  struct Found {
    std::string name;
    ClaimedName claimed;
  };
  std::vector<Found> found;
  for (const std::string& name : *names) {
    found.push_back({name, *parseClaimedFileName(name)});
    if (!found.back().claimed.legacy)
      nextSerial_ = std::max(nextSerial_, found.back().claimed.serial + 1);
  }
  std::set<std::uint64_t> serials;  // a serial named twice: the second file gets a fresh one
  // Earlier builds kept one claimed file whose name got a length once it was read; that one
  // is older than a plain one.
  std::stable_sort(found.begin(), found.end(), [](const Found& a, const Found& b) {
    if (a.claimed.legacy != b.claimed.legacy) return a.claimed.legacy;
    if (a.claimed.legacy) return a.name.size() > b.name.size();
    return a.claimed.serial < b.claimed.serial;
  });
  for (const Found& f : found) {
    const bool fresh = f.claimed.legacy || !serials.insert(f.claimed.serial).second;
    const std::uint64_t serial = fresh ? nextSerial_++ : f.claimed.serial;
    adopt(f.name, serial, f.claimed.delivered, now);
  }
  listed_ = true;
  return true;
}

void QueueRelay::adopt(const std::string& name, std::uint64_t serial, std::uint64_t delivered,
                       double now) {
  OpenedFile opened = openRegularFile(pathOf(name));
  if (opened.status == OpenStatus::Missing) return;
  if (opened.status != OpenStatus::Opened) {
    logOnce(name, "notify queue: skipped " + pathOf(name) + ": " +
                      (opened.status == OpenStatus::NotRegular ? std::string("not a regular file")
                                                               : opened.error));
    return;
  }
  Claimed file;
  file.serial = serial;
  file.name = name;
  file.fd = std::move(opened.fd);
  file.size = opened.size;
  file.read = file.delivered = file.recorded = std::min(delivered, opened.size);
  file.claimedAt = file.grewAt = now;
  files_.push_back(std::move(file));
}

void QueueRelay::claimQueue(double now) {
  const std::string queue = queueFilePath(dataDirectory_);
  OpenedFile opened = openRegularFile(queue);
  if (opened.status == OpenStatus::Missing) return;
  if (opened.status == OpenStatus::NotRegular) {
    logOnce(queue, "notify queue: " + queue + " is not a regular file; it is left alone");
    claimFailed("not a regular file", now);
    return;
  }
  if (opened.status == OpenStatus::Failed) {
    claimFailed(opened.error, now);
    return;
  }
  if (opened.size == 0) return;
  if (opened.size <= kBlankProbeBytes) {
    const auto text = readAt(opened.fd.get(), 0, kBlankProbeBytes);
    if (text && isBlankText(*text)) return;  // left unchanged, not rewritten
  }
  opened.fd = FileDescriptor();

  const std::uint64_t serial = nextSerial_;
  const std::string name = claimedFileName(serial, 0);
  const int error = renameWithoutReplacing(queue, pathOf(name));
  if (error == ENOENT) return;
  if (error == EEXIST) {
    ++nextSerial_;  // taken by a file of someone else's; the next tick uses the next serial
    return;
  }
  if (error != 0) {
    claimFailed(std::strerror(error), now);
    return;
  }
  ++nextSerial_;
  createEmptyQueueIfMissing(queue);
  claimRetryDelay_ = 0;
  claimFailureLogged_ = false;
  adopt(name, serial, 0, now);
}

void QueueRelay::claimFailed(const std::string& why, double now) {
  claimRetryDelay_ = claimRetryDelay_ == 0 ? kFirstClaimRetrySeconds
                                           : std::min(claimRetryDelay_ * 2, kMaxClaimRetrySeconds);
  claimRetryAt_ = now + claimRetryDelay_;
  if (claimFailureLogged_) return;
  claimFailureLogged_ = true;
  outlets_.log("notify queue: cannot claim " + queueFilePath(dataDirectory_) + ": " + why +
               "; trying again less often");
}

bool QueueRelay::pastGrace(const Claimed& file, double now) const {
  return now - file.claimedAt >= kClaimGraceSeconds && now - file.grewAt >= kClaimGraceSeconds;
}

void QueueRelay::fill(std::size_t budget, double now) {
  behind_ = false;
  for (;;) {
    if (pendingAlerts_ >= kReadAheadAlerts || budget == 0) {
      behind_ = true;
      return;
    }
    std::size_t consumed = 0;
    for (Claimed& file : files_)
      if ((consumed = readPiece(file, now)) > 0) break;
    if (consumed == 0) return;
    budget -= std::min(consumed, budget);
  }
}

std::size_t QueueRelay::readPiece(Claimed& file, double now) {
  const auto size = fileSize(file.fd.get());
  if (!size) return 0;
  // A clock set back must not stretch the grace period.
  if (now < file.claimedAt) file.claimedAt = now;
  if (now < file.grewAt || *size > file.size) file.grewAt = now;
  file.size = std::max(file.size, *size);
  if (file.read >= file.size) return 0;

  const std::uint64_t remaining = file.size - file.read;
  // A writer appends a whole line with one write: a tail that stays as it is is the last line.
  const bool final = pastGrace(file, now) || now - file.grewAt >= kSettledTailSeconds;
  const bool large = file.skipping;
  auto text = readAt(file.fd.get(), file.read,
                     static_cast<std::size_t>(std::min<std::uint64_t>(
                         large ? kMaxLineBytes : kSmallReadBytes, remaining)));
  if (!text || text->empty()) return 0;
  if (file.skipping) return skipOverlongLine(file, *text, final && text->size() == remaining);

  std::vector<QueueLine> lines = splitQueueLines(*text);
  if (lines.size() == 1 && text->size() < remaining && text->size() < kMaxLineBytes) {
    // No line break yet: one larger read decides whether this line is too long.
    text = readAt(file.fd.get(), file.read,
                  static_cast<std::size_t>(std::min<std::uint64_t>(kMaxLineBytes, remaining)));
    if (!text || text->empty()) return 0;
    lines = splitQueueLines(*text);
  }
  const bool reachesEnd = text->size() == remaining;
  if (lines.size() == 1) {
    if (text->size() >= kMaxLineBytes) {
      outlets_.log("notify queue: dropped an alert line longer than " +
                   std::to_string(kMaxLineBytes) + " bytes");
      file.skipping = true;
      return skipOverlongLine(file, *text, final && reachesEnd);
    }
    // The last line needs no line break.
    if (!(final && reachesEnd)) return 0;
    pushLine(file, lines.front(), file.read + text->size());
    file.read += text->size();
    return text->size();
  }

  std::size_t consumed = 0;
  for (std::size_t i = 0; i + 1 < lines.size() && pendingAlerts_ < kReadAheadAlerts; ++i) {
    consumed = offsetIn(*text, lines[i + 1].bytes);
    pushLine(file, lines[i], file.read + consumed);
  }
  file.read += consumed;
  return consumed;
}

std::size_t QueueRelay::skipOverlongLine(Claimed& file, const std::string& text, bool final) {
  const std::vector<QueueLine> lines = splitQueueLines(text);
  std::size_t consumed = 0;
  if (lines.size() > 1) {
    consumed = offsetIn(text, lines[1].bytes);
  } else if (final) {
    consumed = text.size();
  } else {
    if (text.size() <= kLineBreakTail) return 0;
    file.read += text.size() - kLineBreakTail;
    return text.size() - kLineBreakTail;
  }
  file.read += consumed;
  file.skipping = false;
  // Recorded only once the whole line is behind: a restart skips it again from its start.
  pushDone(pending_, file.serial, file.read);
  return consumed;
}

void QueueRelay::pushLine(Claimed& file, const QueueLine& line, std::uint64_t end) {
  if (isBlankLine(line)) {
    pushDone(pending_, file.serial, end);
    return;
  }
  LineReading reading = readAlertLine(line);
  if (!reading.alert) {
    ++linesDropped_;
    pushDone(pending_, file.serial, end);
    return;
  }
  if (reading.mended) ++linesMended_;
  pending_.push_back({file.serial, end, std::move(reading.alert), 0, Stage::Read, false});
  ++pendingAlerts_;
}

// Lines that carry no alert are done at once; a run of them is one entry.
void QueueRelay::pushDone(std::deque<Entry>& entries, std::uint64_t serial, std::uint64_t end) {
  if (!entries.empty() && entries.back().stage == Stage::Done && !entries.back().alert &&
      entries.back().serial == serial) {
    entries.back().end = end;
    return;
  }
  entries.push_back({serial, end, std::nullopt, 0, Stage::Done, false});
}

void QueueRelay::dispatch(bool tick, double now) {
  if (stopped_) return;
  const Route route = outlets_.route(now);
  // Said in the log only when it matters to an alert.
  if (pendingAlerts_ > 0 || !outstanding_.empty()) noteRoute(route);
  // Until it is known where alerts can go, none goes anywhere or counts as shown.
  if (route == Route::Hold) return;
  // A clock set back must not stretch a back-off or the rest of a hung service.
  retryAt_ = std::min(retryAt_, now + kMaxCapacityRetrySeconds);
  bannerUntil_ = std::min(bannerUntil_, now + kTimedOutServiceRestSeconds);
  if (atCapacitySince_ && now - *atCapacitySince_ >= kMaxCapacityWaitSeconds) {
    outlets_.log("notify queue: the notification service has had no room for " +
                 std::to_string(static_cast<int>(kMaxCapacityWaitSeconds)) +
                 " s; waiting alerts go to the banner");
    atCapacitySince_.reset();
    bannerUntil_ = now + kTimedOutServiceRestSeconds;
  }
  const bool toBanner = route == Route::Banner || now < bannerUntil_;
  if (tick) showBanner(toBanner);
  if (toBanner || now < retryAt_) return;
  // Alerts to be posted again come first: they are older than any still waiting to be read.
  for (Entry& entry : outstanding_) {
    if (awaiting_ >= kMaxPostsInFlight) return;
    if (entry.stage == Stage::Retry) postEntry(entry);
  }
  while (!pending_.empty() && awaiting_ < kMaxPostsInFlight) {
    Entry entry = std::move(pending_.front());
    pending_.pop_front();
    if (!entry.alert) {
      pushDone(outstanding_, entry.serial, entry.end);
      continue;
    }
    --pendingAlerts_;
    outstanding_.push_back(std::move(entry));
    postEntry(outstanding_.back());
  }
}

void QueueRelay::noteRoute(Route route) {
  const std::optional<Route> before = std::exchange(route_, route);
  if (before == route) return;
  // The start is quiet: waiting for the first answer, or going where it says.
  if (!before && route != Route::Banner) return;
  switch (route) {
    case Route::Hold:
      outlets_.log("notify queue: alerts wait for a notification service");
      break;
    case Route::Post:
      outlets_.log("notify queue: alerts go to the notification service");
      break;
    case Route::Banner:
      outlets_.log("notify queue: no notification service; alerts go to the banner");
      break;
  }
}

void QueueRelay::postEntry(Entry& entry) {
  entry.ticket = ++nextTicket_;
  entry.stage = Stage::Handed;
  entry.bannered = false;
  ++awaiting_;
  outlets_.post(*entry.alert, entry.ticket);
}

// Each banner replaces the one before at once, so the alerts meant for the banner since the last
// tick (those the service refused and, when the banner takes everything, all that wait) become
// one banner: the newest of them, saying how many it stands for, with one sound. All of them
// count as shown once it is up.
void QueueRelay::showBanner(bool takeEverything) {
  const std::uint64_t ticket = nextTicket_ + 1;
  std::optional<Alert> newest;
  std::size_t count = 0;
  const auto take = [&](Entry& entry) {
    newest = std::move(entry.alert);
    entry.alert.reset();
    entry.ticket = ticket;
    entry.stage = Stage::Handed;
    entry.bannered = true;
    ++count;
  };
  for (Entry& entry : outstanding_)
    if (entry.stage == Stage::ForBanner || (takeEverything && entry.stage == Stage::Retry))
      take(entry);
  if (takeEverything) {
    for (Entry& entry : pending_) {
      if (!entry.alert) {
        pushDone(outstanding_, entry.serial, entry.end);
        continue;
      }
      outstanding_.push_back(std::move(entry));
      take(outstanding_.back());
    }
    pending_.clear();
    pendingAlerts_ = 0;
  }
  if (!newest) return;
  nextTicket_ = ticket;
  ++awaiting_;
  outlets_.banner(*newest, count, ticket);
}

QueueRelay::Claimed* QueueRelay::fileOf(std::uint64_t serial) {
  for (Claimed& file : files_)
    if (file.serial == serial) return &file;
  return nullptr;
}

// Moves each file's record past the alerts delivered in order; one that is not delivered yet
// holds back the record of everything after it.
void QueueRelay::record() {
  while (!outstanding_.empty() && outstanding_.front().stage == Stage::Done) {
    if (Claimed* file = fileOf(outstanding_.front().serial))
      file->delivered = std::max(file->delivered, outstanding_.front().end);
    outstanding_.pop_front();
  }
  for (Claimed& file : files_) {
    if (file.delivered <= file.recorded) continue;
    const std::string name = claimedFileName(file.serial, file.delivered);
    if (renameWithoutReplacing(pathOf(file.name), pathOf(name)) != 0) continue;  // next time
    file.name = name;
    file.recorded = file.delivered;
  }
}

void QueueRelay::retire(double now) {
  for (auto it = files_.begin(); it != files_.end();) {
    Claimed& file = *it;
    const auto size = fileSize(file.fd.get());
    if (size && *size > file.size) {
      file.size = *size;
      file.grewAt = now;
    }
    const bool finished = !file.skipping && file.read >= file.size && file.delivered >= file.size;
    if (!finished || !pastGrace(file, now) ||
        (::unlink(pathOf(file.name).c_str()) != 0 && errno != ENOENT)) {
      ++it;
      continue;
    }
    it = files_.erase(it);
  }
}

}  // namespace vonel::alerts
