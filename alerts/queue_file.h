// The notification queue file in the engine's data directory, and the claimed files it becomes.
//
// The engine opens the queue anew for every line it appends. A drain never reads and then
// empties the queue, which would lose a line appended in between: it renames the queue to a
// claimed name of its own, so later appends land in a fresh queue file. A writer that opened the
// queue before the rename still appends to the claimed file, so a claimed file is read again and
// again for a while before it goes. Each claimed name carries a serial (the order of claims) and
// the length of its content whose alerts have been delivered; the name is the only record, so
// nothing is kept elsewhere and a crash loses nothing.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "platform/posix/file_io.h"

namespace vonel::alerts {

inline constexpr const char* kQueueFileName = "notify_queue.jsonl";
// Held by the one Vonel that drains this data directory.
inline constexpr const char* kDrainLockFileName = ".notify_queue.jsonl.lock";

// The file operations come from platform/posix/; the queue's code names them as its own.
using platform::FileDescriptor;
using platform::fileSize;
using platform::OpenedFile;
using platform::openRegularFile;
using platform::OpenStatus;
using platform::readAt;
using platform::renameWithoutReplacing;

struct ClaimedName {
  std::uint64_t serial = 0;
  std::uint64_t delivered = 0;  // bytes from the start whose alerts were delivered
  bool legacy = false;          // a name of the earlier one-claim-at-a-time form
  bool operator==(const ClaimedName&) const = default;
};

std::string queueFilePath(const std::string& dataDirectory);
std::string claimedFileName(std::uint64_t serial, std::uint64_t delivered);
// Also reads the names that builds before the serial wrote (".claimed" and ".claimed.N").
std::optional<ClaimedName> parseClaimedFileName(const std::string& fileName);

// The queue itself or one of its claimed files: the names whose changes bring alerts.
bool isQueueFileName(const std::string& fileName);

// Puts an empty queue back; a queue the engine created meanwhile is never replaced.
void createEmptyQueueIfMissing(const std::string& path);

// The names in the data directory that are claimed names; none when it cannot be listed.
std::optional<std::vector<std::string>> claimedFileNames(const std::string& dataDirectory);

}  // namespace vonel::alerts
