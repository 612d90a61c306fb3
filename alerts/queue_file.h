// The notification queue file in the engine's data directory, and the claim that empties it.
//
// The engine opens the queue anew for every line it appends. A drain never reads and then
// empties the file, which would lose a line appended in between; it renames the file to a
// private claimed name instead, so later appends land in a fresh queue file. A writer that
// opened the queue just before the rename may still be writing into the claimed file, so the
// claimed file is only read one drain later, when that writer is long done.
#pragma once

#include <string>

namespace vonel::alerts {

inline constexpr const char* kQueueFileName = "notify_queue.jsonl";
inline constexpr const char* kClaimedQueueFileName = ".notify_queue.jsonl.claimed";

std::string queueFilePath(const std::string& dataDirectory);
std::string claimedQueueFilePath(const std::string& dataDirectory);

enum class TakeStatus {
  None,     // no claimed file
  Taken,    // read and removed; its text is to be dispatched
  Blocked,  // present but it could not be read or removed; it stays for a later drain
};

struct TakenQueue {
  TakeStatus status = TakeStatus::None;
  std::string text;
};

// Reads and removes the claimed file left by the previous drain (or by a run that crashed).
TakenQueue takeClaimedQueue(const std::string& dataDirectory);

// Claims the queue when it holds anything but blank lines: renames it to the claimed name and
// puts an empty queue file in its place unless the engine has created one meanwhile. Nothing
// happens to a missing, unreadable, empty or blank queue, or while a claimed file still exists.
// True when the queue was claimed.
bool claimQueue(const std::string& dataDirectory);

// One drain of the file side: takes the text that the previous drain claimed (empty when there is
// none), then claims what the queue holds now for the next drain.
std::string drainQueueFile(const std::string& dataDirectory);

}  // namespace vonel::alerts
