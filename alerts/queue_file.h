// The notification queue file in the engine's data directory, and the claim that empties it.
//
// The engine opens the queue anew for every line it appends. A drain never reads and then
// empties the file, which would lose a line appended in between; it renames the file to a
// private claimed name instead, so later appends land in a fresh queue file, and reads the
// claimed file at once. A writer that opened the queue just before the rename may still append
// to the claimed file, and its last line may still be unterminated; so the claimed file stays,
// renamed to carry the length already handed out, and the next drain hands out the rest. The
// length lives in the name so that no state is kept between drains and a crash loses nothing.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace vonel::alerts {

inline constexpr const char* kQueueFileName = "notify_queue.jsonl";
// A claimed file without a length suffix has handed out nothing yet.
inline constexpr const char* kClaimedQueueFileName = ".notify_queue.jsonl.claimed";

std::string queueFilePath(const std::string& dataDirectory);
std::string claimedQueueFilePath(const std::string& dataDirectory);
// The claimed file whose first `handedOut` bytes have been handed out.
std::string claimedQueueFilePath(const std::string& dataDirectory, std::uint64_t handedOut);

// The bytes already handed out for a claimed file name; none for a name that is not one.
std::optional<std::uint64_t> handedOutLengthOfClaimedName(const std::string& fileName);

enum class TakeStatus {
  None,     // no such claimed file (any more)
  Taken,    // read and removed; its rest is to be dispatched
  Blocked,  // present but it could not be read or removed; it stays for a later drain
};

struct TakenQueue {
  TakeStatus status = TakeStatus::None;
  std::string text;
};

// Finishes one claimed file (`fileName` in the data directory): reads it from the length its name
// records to the end, unterminated last line included, and removes it.
TakenQueue finishClaim(const std::string& dataDirectory, const std::string& fileName);

// The claimed files in the data directory, any with a recorded length before one without (which
// is newer); empty when the directory is missing, nothing when it cannot be listed.
std::optional<std::vector<std::string>> claimedFileNames(const std::string& dataDirectory);

// Claims the queue when it holds anything but blank lines: renames it to the claimed name, puts an
// empty queue file in its place unless the engine has created one meanwhile, reads the claimed
// file and returns its complete lines, recording their length in the claimed file's name. Returns
// nothing for a missing, unreadable, empty or blank queue, and whenever that length could not be
// recorded, in which case the next drain reads the claimed file whole.
std::string claimQueue(const std::string& dataDirectory);

// One drain of the file side: the texts to dispatch, in order, each to be parsed on its own (a
// previous claim's last line may be unterminated and must not run into the next text). The rest
// of any previous claim comes first; the queue is claimed only once no claimed file is left.
std::vector<std::string> drainQueueFile(const std::string& dataDirectory);

}  // namespace vonel::alerts
