// What became of every line read from the queue until its alert is delivered: waiting to be
// handed on, awaiting the service's answer, to be posted again, for the next banner, or done.
//
//   stage      | reached by                                 | leaves for
//   -----------+--------------------------------------------+---------------------------------
//   read       | read from a claimed file (kept in file     | handed: posted, or taken into a
//              | order with the lines around it)            | banner that takes everything
//   handed     | posted (a ticket of its own) or taken into | done: its answer or the banner
//              | a banner (the banner's ticket)             | is up; retry: refused for lack of
//              |                                            | room, or no answer at all;
//              |                                            | for banner: refused, timed out
//   retry      | see above; keeps its alert                 | handed: posted again before any
//              |                                            | alert still waiting to be read
//   for banner | see above; keeps its alert                 | handed: the next banner
//   done       | delivered, or a line that carries no alert | (popped in file order: the
//              | (a run of them is one entry)               | record moves past it)
//
// An entry keeps its alert until it is done, since it may have to go again.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <optional>

#include "alerts/queue_lines.h"

namespace vonel::alerts {

class DeliveryLedger {
 public:
  // A line read with its alert, or without one; `end` is the offset just past the line.
  void read(std::uint64_t serial, std::uint64_t end, Alert alert);
  void readWithoutAlert(std::uint64_t serial, std::uint64_t end);

  std::size_t alertsRead() const { return alertsRead_; }  // read, not handed on yet
  std::size_t awaitingAnswers() const { return awaiting_; }
  bool empty() const { return read_.empty() && handed_.empty(); }
  bool anyHanded() const { return !handed_.empty(); }
  bool anyToPostAgain() const { return toPostAgain() > 0; }
  std::size_t toPostAgain() const;

  // Posts alerts to post again first, as they are older than any still waiting, then those read,
  // while fewer than `limit` await an answer.
  void post(std::size_t limit, const std::function<void(const Alert&, std::uint64_t ticket)>& post);

  // The banner for the alerts meant for it (and, with `everything`, for all that wait): the
  // newest of them, how many it stands for, and its ticket; none when there is none.
  struct Banner {
    Alert newest;
    std::size_t count = 0;
    std::uint64_t ticket = 0;
  };
  std::optional<Banner> takeForBanner(bool everything);

  // The answer for `ticket`: delivered (true when the service took it rather than a banner), or
  // failed, to be posted again (`again`) or to go to the next banner.
  bool delivered(std::uint64_t ticket);
  void failed(std::uint64_t ticket, bool again);

  // Hands on the entries done at the front, in file order: each line's file and end, once.
  void popDone(const std::function<void(std::uint64_t serial, std::uint64_t end)>& done);

 private:
  enum class Stage { Read, Handed, Retry, ForBanner, Done };
  struct Entry {
    std::uint64_t serial = 0;
    std::uint64_t end = 0;
    std::optional<Alert> alert;
    std::uint64_t ticket = 0;
    Stage stage = Stage::Read;
    bool bannered = false;
  };
  static void pushDone(std::deque<Entry>& entries, std::uint64_t serial, std::uint64_t end);
  void handOn(Entry& entry, const std::function<void(const Alert&, std::uint64_t)>& post);

  std::deque<Entry> read_;    // read, not yet handed on
  std::deque<Entry> handed_;  // handed on, in file order
  std::size_t alertsRead_ = 0;
  std::size_t awaiting_ = 0;
  std::uint64_t nextTicket_ = 0;
};

}  // namespace vonel::alerts
