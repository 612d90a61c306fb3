/*
 * Takes over the queue by renaming it, reads the renamed files in bounded pieces and keeps the
 * progress of each in its name. open has to succeed first, since it sets the directory, holds the
 * lock and moves nextSerial_ past the serials already on disk. A tick then goes through claim,
 * read, record and retire, and delivered brings finished offsets back between reading and
 * recording. The methods share files_, whose entries keep recorded <= delivered <= read <= size as
 * the relay drives them.
 */
#include "alerts/queue_files.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <utility>

namespace vonel::alerts {

namespace {

// Most lines are short: a small read finds them; a larger one is made only for a long line.
constexpr std::size_t kSmallReadBytes = 64 * 1024;
// A queue this small is looked at before it is claimed, so a blank one is left as it is.
constexpr std::size_t kBlankProbeBytes = 64 * 1024;
// The longest line-break character is three bytes: a skip keeps the last two for the next read.
constexpr std::size_t kLineBreakTail = 2;

// `part` must be a view into `text`, as the pieces of splitQueueLines are. In "ab\ncd" the second
// piece starts at 3, which is also the number of bytes the first line and its break take up.
std::size_t offsetIn(const std::string& text, std::string_view part) {
  return static_cast<std::size_t>(part.data() - text.data());
}

}  // namespace

QueueFiles::QueueFiles(std::function<void(const std::string&)> log) : log_(std::move(log)) {}

// Runs on every tick, but the listing is done once; after a failed listing listed_ stays false and
// the next call tries again. The lock comes first, so files that another process is still draining
// are not adopted.
bool QueueFiles::open(const std::string& dataDirectory, double now) {
  dataDirectory_ = dataDirectory;
  if (!holdDrainLock()) return false;
  return listed_ || adoptLeftovers(now);
}

// The tests run from the least finished state to the most. The last one looks at recorded, not
// delivered, so a file whose alerts are all delivered still counts as Read until its rename has
// worked.
std::vector<QueueFiles::State> QueueFiles::states() const {
  std::vector<State> states;
  for (const Claimed& file : files_) {
    if (file.skipping)
      states.push_back(State::Skipping);
    else if (file.read < file.size)
      states.push_back(State::Reading);
    else if (file.recorded < file.size)
      states.push_back(State::Read);
    else
      states.push_back(State::Delivered);
  }
  return states;
}

// Both refusals share lockRefusalLogged_, so repeated ticks without the lock log one line; getting
// the lock clears the flag and says that draining has begun.
bool QueueFiles::holdDrainLock() {
  if (drainLock_.held()) return true;
  const std::string path = pathOf(kDrainLockFileName);
  switch (drainLock_.tryAcquire(path)) {
    case platform::ExclusiveFileLock::Result::Held:
      if (!drainLock_.movedAside().empty())
        log_("notify queue: " + path + " was not a lock file; moved to " + drainLock_.movedAside());
      if (lockRefusalLogged_) log_("notify queue: draining " + dataDirectory_ + " now");
      lockRefusalLogged_ = false;
      return true;
    case platform::ExclusiveFileLock::Result::Busy:
      if (!lockRefusalLogged_)
        log_("notify queue: another Vonel drains " + dataDirectory_ +
             "; this one leaves the queue alone");
      break;
    case platform::ExclusiveFileLock::Result::Failed:
      if (!lockRefusalLogged_)
        log_("notify queue: cannot lock " + path + ": " + drainLock_.error() +
             "; the queue is not drained");
      break;
  }
  lockRefusalLogged_ = true;
  return false;
}

void QueueFiles::logOnce(const std::string& key, const std::string& line) {
  if (logged_.insert(key).second) log_(line);
}

// Claimed files that a crash or a quit left behind come first, in the order of their claims.
bool QueueFiles::adoptLeftovers(double now) {
  const auto names = claimedFileNames(dataDirectory_);
  if (!names) return false;
  struct Found {
    std::string name;
    ClaimedName claimed;
  };
  std::vector<Found> found;
  for (const std::string& name : *names) {
    // The dereference relies on claimedFileNames returning only names that parse.
    found.push_back({name, *parseClaimedFileName(name)});
    // Serials 4 and 7 on disk make the next one 8. Legacy names have no serial of their own to
    // count.
    if (!found.back().claimed.legacy)
      nextSerial_ = std::max(nextSerial_, found.back().claimed.serial + 1);
  }
  std::set<std::uint64_t> serials;  // a serial named twice: the second file gets a fresh one
  // Earlier builds kept one claimed file whose name got a length once it was read; that one
  // is older than a plain one.
  std::stable_sort(found.begin(), found.end(), [](const Found& a, const Found& b) {
    // Legacy files go first, among them the longer name, the one with a length. Equal serials keep
    // their listing order because the sort is stable.
    if (a.claimed.legacy != b.claimed.legacy) return a.claimed.legacy;
    if (a.claimed.legacy) return a.name.size() > b.name.size();
    return a.claimed.serial < b.claimed.serial;
  });
  for (const Found& f : found) {
    // With a legacy file and two files of serial 3, nextSerial_ is 4: the legacy file gets 4, the
    // first 3 keeps its serial and the second gets 5. files_ then holds 4, 3, 5, so its order, not
    // the serial, decides what is read first.
    const bool fresh = f.claimed.legacy || !serials.insert(f.claimed.serial).second;
    const std::uint64_t serial = fresh ? nextSerial_++ : f.claimed.serial;
    adopt(f.name, serial, f.claimed.delivered, now);
  }
  listed_ = true;
  return true;
}

// Serves both leftovers and a fresh claim. The file keeps the name it was found under until record
// renames it, so `serial` may differ from what that name says.
void QueueFiles::adopt(const std::string& name, std::uint64_t serial, std::uint64_t delivered,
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
  // The minimum keeps the offsets inside the file: a name that says 500 on a file of 300 bytes
  // starts at 300. Lines read but not recorded by an earlier run lie past this point and are read
  // again.
  file.read = file.delivered = file.recorded = std::min(delivered, opened.size);
  // The name holds no times, so a leftover's grace starts anew at its adoption.
  file.claimedAt = file.grewAt = now;
  files_.push_back(std::move(file));
}

void QueueFiles::claim(double now) {
  if (now < claimRetryAt_) return;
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
  // A larger queue is claimed without this look, and so is one whose probe fails to read.
  if (opened.size <= kBlankProbeBytes) {
    const auto text = readAt(opened.fd.get(), 0, kBlankProbeBytes);
    if (text && isBlankText(*text)) return;  // left unchanged, not rewritten
  }
  // This descriptor served only the size and the probe; adopt opens the file again under its
  // claimed name.
  opened.fd = FileDescriptor();

  // nextSerial_ moves on only once the name is used or found taken, so a claim that fails
  // otherwise tries the same serial again.
  const std::uint64_t serial = nextSerial_;
  const std::string name = claimedFileName(serial, 0);
  const int error = renameWithoutReplacing(queue, pathOf(name));
  // The queue went away between the open and the rename. That leaves nothing to claim and is no
  // failure, so no retry delay starts.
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
  // The next failure waits the shortest time again and is logged again.
  claimRetry_.reset();
  claimFailureLogged_ = false;
  adopt(name, serial, 0, now);
}

// A failure at 100 s rests claims until 101 s, and further ones lengthen the wait. Only the first
// of a run of failures is logged.
void QueueFiles::claimFailed(const std::string& why, double now) {
  claimRetryAt_ = now + claimRetry_.next();
  if (claimFailureLogged_) return;
  claimFailureLogged_ = true;
  log_("notify queue: cannot claim " + queueFilePath(dataDirectory_) + ": " + why +
       "; trying again less often");
}

// Both waits must be over: a file claimed at 100 s that last grew at 106 s is past its grace at
// 116 s, not at 110 s.
bool QueueFiles::pastGrace(const Claimed& file, double now) const {
  return now - file.claimedAt >= kClaimGraceSeconds && now - file.grewAt >= kClaimGraceSeconds;
}

bool QueueFiles::read(std::size_t budget, double now, const LineSink& sink) {
  for (;;) {
    if (!sink.room() || budget == 0) return true;
    std::size_t consumed = 0;
    // Each round starts again at the oldest file, so its lines go first; a file that gives 0, such
    // as one with an unsettled tail, lets the next one have its turn.
    for (Claimed& file : files_)
      if ((consumed = readPiece(file, now, sink)) > 0) break;
    if (consumed == 0) return false;
    // A piece may be larger than what is left of the budget; the minimum stops the unsigned value
    // from wrapping round.
    budget -= std::min(consumed, budget);
  }
}

// Returns how far file.read moved. Zero means nothing can be taken now: the end is reached, a read
// failed or the tail may still grow.
std::size_t QueueFiles::readPiece(Claimed& file, double now, const LineSink& sink) {
  const auto size = fileSize(file.fd.get());
  if (!size) return 0;
  if (*size > file.size) file.grewAt = now;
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
  if (file.skipping) return skipOverlongLine(file, *text, final && text->size() == remaining, sink);

  std::vector<QueueLine> lines = splitQueueLines(*text);
  // One piece means no break was found. With 200 KiB left and none in the first 64 KiB, all 200
  // KiB are read from the same offset.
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
      log_("notify queue: dropped an alert line longer than " + std::to_string(kMaxLineBytes) +
           " bytes");
      // Later calls go straight to skipOverlongLine while this is set, so the line is logged once.
      file.skipping = true;
      return skipOverlongLine(file, *text, final && reachesEnd, sink);
    }
    // The last line needs no line break.
    if (!(final && reachesEnd)) return 0;
    // If the break is appended later after all, it reads as a blank line.
    sink.line(file.serial, lines.front(), file.read + text->size());
    file.read += text->size();
    return text->size();
  }

  std::size_t consumed = 0;
  // The last piece is left out because it may be incomplete. "ab\ncd\ne" hands over two lines
  // ending at 3 and 6, and "e" is read again next time. A character cut by the end of the read
  // also falls in that piece. When room runs out, consumed stops at the first line not handed
  // over.
  for (std::size_t i = 0; i + 1 < lines.size() && sink.room(); ++i) {
    consumed = offsetIn(*text, lines[i + 1].bytes);
    sink.line(file.serial, lines[i], file.read + consumed);
  }
  file.read += consumed;
  return consumed;
}

std::size_t QueueFiles::skipOverlongLine(Claimed& file, const std::string& text, bool final,
                                         const LineSink& sink) {
  const std::vector<QueueLine> lines = splitQueueLines(text);
  std::size_t consumed = 0;
  if (lines.size() > 1) {
    consumed = offsetIn(text, lines[1].bytes);
  } else if (final) {
    consumed = text.size();
  } else {
    // A full 1048576-byte piece moves on by 1048574, so a break split across two reads is seen
    // whole in the second. Two bytes or fewer wait for growth or for the tail to settle.
    if (text.size() <= kLineBreakTail) return 0;
    file.read += text.size() - kLineBreakTail;
    return text.size() - kLineBreakTail;
  }
  file.read += consumed;
  file.skipping = false;
  // Recorded only once the whole line is behind: a restart skips it again from its start.
  sink.skipped(file.serial, file.read);
  return consumed;
}

// The pointer goes into files_ and holds only until that vector changes.
QueueFiles::Claimed* QueueFiles::fileOf(std::uint64_t serial) {
  for (Claimed& file : files_)
    if (file.serial == serial) return &file;
  return nullptr;
}

void QueueFiles::delivered(std::uint64_t serial, std::uint64_t end) {
  if (Claimed* file = fileOf(serial)) file->delivered = std::max(file->delivered, end);
}

void QueueFiles::record() {
  for (Claimed& file : files_) {
    if (file.delivered <= file.recorded) continue;
    const std::string name = claimedFileName(file.serial, file.delivered);
    // On failure name and recorded stay as they were, still matching the disk, and a later call
    // tries again with whatever is delivered by then.
    if (renameWithoutReplacing(pathOf(file.name), pathOf(name)) != 0) continue;  // next time
    file.name = name;
    file.recorded = file.delivered;
  }
}

void QueueFiles::retire(double now) {
  for (auto it = files_.begin(); it != files_.end();) {
    Claimed& file = *it;
    const auto size = fileSize(file.fd.get());
    // The size is taken afresh just before removal: bytes appended since the last read make the
    // file unfinished again and restart its growth wait.
    if (size && *size > file.size) {
      file.size = *size;
      file.grewAt = now;
    }
    const bool finished = !file.skipping && file.read >= file.size && file.delivered >= file.size;
    // removeFile runs only when both earlier tests pass; if it fails, the entry stays and is tried
    // again.
    if (!finished || !pastGrace(file, now) || !platform::removeFile(pathOf(file.name))) {
      ++it;
      continue;
    }
    it = files_.erase(it);
  }
}

}  // namespace vonel::alerts
