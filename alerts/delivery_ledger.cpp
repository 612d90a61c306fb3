/*
 * Follows queue lines from reading to delivery through two deques. Entries leave the front of
 * read_ for the back of handed_ and never change order there, whatever their stage, so popDone can
 * report progress as a finished prefix. post and takeForBanner give out tickets, and delivered and
 * failed find the entries again by ticket. awaiting_ counts open tickets, not alerts. Nothing
 * locks, so calls must not overlap across threads.
 */
#include "alerts/delivery_ledger.h"

#include <algorithm>
#include <utility>

namespace vonel::alerts {

void DeliveryLedger::read(std::uint64_t serial, std::uint64_t end, Alert alert) {
  read_.push_back({serial, end, std::move(alert), 0, Stage::Read, false});
  ++alertsRead_;
}

void DeliveryLedger::readWithoutAlert(std::uint64_t serial, std::uint64_t end) {
  pushDone(read_, serial, end);
}

// Lines that carry no alert are done at once; a run of them is one entry.
void DeliveryLedger::pushDone(std::deque<Entry>& entries, std::uint64_t serial, std::uint64_t end) {
  // Offsets compare only within one file, hence the serial check: lines of one file ending at 40,
  // 75 and 90 become one entry with end 90. A delivered alert has lost its alert too, so a plain
  // line after it also folds into it.
  if (!entries.empty() && entries.back().stage == Stage::Done && !entries.back().alert &&
      entries.back().serial == serial) {
    entries.back().end = end;
    return;
  }
  entries.push_back({serial, end, std::nullopt, 0, Stage::Done, false});
}

std::size_t DeliveryLedger::toPostAgain() const {
  return static_cast<std::size_t>(
      std::count_if(handed_.begin(), handed_.end(),
                    [](const Entry& entry) { return entry.stage == Stage::Retry; }));
}

void DeliveryLedger::handOn(Entry& entry,
                            const std::function<void(const Alert&, std::uint64_t)>& post) {
  // Ticket, stage and count are set before the callback runs, so an answer given from inside it
  // would already find its entry. Tickets start at 1.
  entry.ticket = ++nextTicket_;
  entry.stage = Stage::Handed;
  entry.bannered = false;
  ++awaiting_;
  post(*entry.alert, entry.ticket);
}

void DeliveryLedger::post(std::size_t limit,
                          const std::function<void(const Alert&, std::uint64_t)>& post) {
  for (Entry& entry : handed_) {
    if (awaiting_ >= limit) return;
    if (entry.stage == Stage::Retry) handOn(entry, post);
  }
  while (!read_.empty() && awaiting_ < limit) {
    Entry entry = std::move(read_.front());
    read_.pop_front();
    // A line without an alert takes no place under the limit, but must still pass through handed_
    // so that popDone can move past it.
    if (!entry.alert) {
      pushDone(handed_, entry.serial, entry.end);
      continue;
    }
    --alertsRead_;
    handed_.push_back(std::move(entry));
    handOn(handed_.back(), post);
  }
}

// Each banner replaces the one before at once, so the alerts meant for the banner (those the
// service refused and, when the banner takes everything, all that wait) become one banner: the
// newest of them, saying how many it stands for. All of them count as shown once it is up.
std::optional<DeliveryLedger::Banner> DeliveryLedger::takeForBanner(bool everything) {
  const std::uint64_t ticket = nextTicket_ + 1;
  std::optional<Alert> newest;
  std::size_t count = 0;
  const auto take = [&](Entry& entry) {
    // Entries are visited oldest first, so each one overwrites the last and the newest remains. A
    // moved-from optional still counts as holding a value, hence the reset.
    newest = std::move(entry.alert);
    entry.alert.reset();
    entry.ticket = ticket;
    entry.stage = Stage::Handed;
    entry.bannered = true;
    ++count;
  };
  for (Entry& entry : handed_)
    if (entry.stage == Stage::ForBanner || (everything && entry.stage == Stage::Retry)) take(entry);
  if (everything) {
    for (Entry& entry : read_) {
      if (!entry.alert) {
        pushDone(handed_, entry.serial, entry.end);
        continue;
      }
      handed_.push_back(std::move(entry));
      take(handed_.back());
    }
    read_.clear();
    alertsRead_ = 0;
  }
  // The ticket is used up only if something was taken. Three alerts in one banner give a count of
  // 3 but raise awaiting_ by 1.
  if (!newest) return std::nullopt;
  nextTicket_ = ticket;
  ++awaiting_;
  return Banner{std::move(*newest), count, ticket};
}

bool DeliveryLedger::delivered(std::uint64_t ticket) {
  bool byService = false;
  // The loop runs on after a match because all alerts of one banner share its ticket.
  for (Entry& entry : handed_) {
    if (entry.ticket != ticket || entry.stage != Stage::Handed) continue;
    entry.stage = Stage::Done;
    entry.alert.reset();
    byService = byService || !entry.bannered;
  }
  if (awaiting_ > 0) --awaiting_;
  return byService;
}

void DeliveryLedger::failed(std::uint64_t ticket, bool again) {
  if (awaiting_ > 0) --awaiting_;
  for (Entry& entry : handed_)
    if (entry.ticket == ticket && entry.stage == Stage::Handed)
      entry.stage = again ? Stage::Retry : Stage::ForBanner;
}

void DeliveryLedger::popDone(const std::function<void(std::uint64_t, std::uint64_t)>& done) {
  // With ends 40 done, 75 handed and 90 done, only 40 is reported now; 75 and 90 follow once 75 is
  // answered.
  while (!handed_.empty() && handed_.front().stage == Stage::Done) {
    done(handed_.front().serial, handed_.front().end);
    handed_.pop_front();
  }
}

}  // namespace vonel::alerts
