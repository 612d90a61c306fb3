// The queue file protocol: the drain lock, claiming the queue, reading the claimed files in
// bounded pieces, recording in each name how far it was delivered, and retiring it.
//
// A claimed file, from its claim to its end:
//
//   state     | reached by                                  | leaves for
//   ----------+---------------------------------------------+------------------------------------
//   reading   | claimed (the queue renamed to a claimed     | read: its lines up to its size are
//             | name), or adopted as an earlier run left it | taken (a last line without a break
//             | (read from its recorded length)             | once it has not grown for 0.3 s);
//             |                                             | skipping: a line over 1 MiB
//   skipping  | a line too long to be an alert             | reading: past that line's end
//   read      | all of it taken                            | reading: it grew; delivered
//   delivered | every alert in it delivered, and its name  | reading: it grew; gone: 10 s after
//             | says so                                     | its claim and after its last growth
//   gone      | unlinked                                    |
//
// A writer that opened the queue just before a claim appends to the claimed file, which is why
// a delivered file still waits out both halves of its grace. The claim itself is tried on every
// tick, or after a failed one 1 s later, doubling up to 30 s.
#pragma once

#include <cstdint>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include "alerts/queue_file.h"
#include "alerts/queue_lines.h"
#include "platform/platform.h"
#include "platform/posix/exclusive_file_lock.h"

namespace vonel::alerts {

// A writer that opened the queue just before a claim appends to the claimed file; it is read
// again on every tick until this long after the claim and after its last growth.
inline constexpr double kClaimGraceSeconds = 10.0;
// A last line without a line break is taken once it has not grown for this long (one tick).
inline constexpr double kSettledTailSeconds = 0.3;
// Bytes read from the claimed files in one tick at most, and for one line at most: a longer
// line is skipped in pieces and dropped.
inline constexpr std::size_t kTickReadBytes = 8 * 1024 * 1024;
inline constexpr std::size_t kMaxLineBytes = 1024 * 1024;
// After a failed claim the next one waits this long, doubling up to the maximum.
inline constexpr double kFirstClaimRetrySeconds = 1.0;
inline constexpr double kMaxClaimRetrySeconds = 30.0;

// Where the lines read go.
struct LineSink {
  std::function<bool()> room;  // whether another line may be read now
  // A whole line of claimed file `serial`, ending at offset `end`.
  std::function<void(std::uint64_t serial, const QueueLine& line, std::uint64_t end)> line;
  // A line too long to be an alert, dropped, ending at `end`.
  std::function<void(std::uint64_t serial, std::uint64_t end)> skipped;
};

class QueueFiles {
 public:
  enum class State { Reading, Skipping, Read, Delivered };

  explicit QueueFiles(std::function<void(const std::string&)> log);

  // Holds the drain lock of `dataDirectory` and has taken on what earlier runs left there;
  // false while another Vonel drains it or it cannot be listed.
  bool open(const std::string& dataDirectory, double now);
  // Renames the queue to a claimed file of its own, unless a failed claim is still resting.
  void claim(double now);
  // Reads up to `budget` bytes into `sink`; true when it stopped on its limits (the budget or
  // the sink's room) rather than at the end of the files.
  bool read(std::size_t budget, double now, const LineSink& sink);
  // Every alert of claimed file `serial` up to `end` is delivered.
  void delivered(std::uint64_t serial, std::uint64_t end);
  // Writes what was delivered into the names.
  void record();
  void retire(double now);

  // Whether a tick has work here without news: a claimed file, or a claim to try again.
  bool busy() const { return !files_.empty() || claimRetry_.running(); }
  // The states of the claimed files, in claim order.
  std::vector<State> states() const;

 private:
  struct Claimed {
    std::uint64_t serial = 0;
    std::string name;
    FileDescriptor fd;
    std::uint64_t size = 0;
    std::uint64_t read = 0;       // taken into lines (or skipped)
    std::uint64_t delivered = 0;  // every line up to here is done
    std::uint64_t recorded = 0;   // what the name says
    double claimedAt = 0;
    double grewAt = 0;
    bool skipping = false;  // inside a line that is too long
  };

  bool holdDrainLock();
  bool adoptLeftovers(double now);
  void adopt(const std::string& name, std::uint64_t serial, std::uint64_t delivered, double now);
  void claimFailed(const std::string& why, double now);
  std::size_t readPiece(Claimed& file, double now, const LineSink& sink);
  std::size_t skipOverlongLine(Claimed& file, const std::string& text, bool final,
                               const LineSink& sink);
  bool pastGrace(const Claimed& file, double now) const;
  Claimed* fileOf(std::uint64_t serial);
  std::string pathOf(const std::string& name) const { return dataDirectory_ + "/" + name; }
  void logOnce(const std::string& key, const std::string& line);

  std::function<void(const std::string&)> log_;
  std::string dataDirectory_;
  platform::ExclusiveFileLock drainLock_;
  bool lockRefusalLogged_ = false;
  bool listed_ = false;
  std::uint64_t nextSerial_ = 1;
  std::vector<Claimed> files_;  // in claim order
  double claimRetryAt_ = 0;
  platform::Backoff claimRetry_{kFirstClaimRetrySeconds, kMaxClaimRetrySeconds};
  bool claimFailureLogged_ = false;
  std::set<std::string> logged_;
};

}  // namespace vonel::alerts
