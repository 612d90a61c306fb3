// The record of the engines a run started, kept for the next run in case this one is killed with
// its keeper: one file per start, holding the random token set in that engine's environment.
//
// The folder must be the user's own: owned by the user, mode 0700, not a link (checked with
// fstat on a descriptor opened with O_NOFOLLOW); record files likewise (regular, the user's).
// A folder that fails is not used at all. A process is stopped from a record only when its
// environment carries the record's token, so a record names nothing Vonel did not start.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace vonel::platform {

// $XDG_RUNTIME_DIR/vonel-engine, or /run/user/UID/vonel-engine without it (neither outlives a
// reboot); `runtimeDir` is the variable's value, empty when it is unset or not absolute.
std::string engineRecordFolder(const std::string& runtimeDir, uint32_t uid);

// The folder opened for use: a descriptor, or why it is not used.
struct RecordFolder {
  int fd = -1;
  std::string problem;  // empty when fd is valid
};
// Opens `path` (made with mode 0700 first when `create` and it is missing) and checks it.
RecordFolder openRecordFolder(const std::string& path, bool create);

// 32 hex digits from the kernel's random source.
std::string makeEngineToken();
bool isEngineToken(const std::string& text);

// Writes `name` in the folder (0600, through a temporary name and rename); false on failure.
bool writeRecordFile(int folder, const std::string& name, const std::string& text);
// The text of `name` when it is a regular file of the user, not a link, of at most a few KB.
std::optional<std::string> readRecordFile(int folder, const std::string& name);
std::vector<std::string> recordNames(int folder);

// Whether the environment of the process carries `variable`=`token` (its /proc/PID/environ,
// readable only for the user's own processes).
bool environmentHasToken(int64_t pid, const std::string& variable, const std::string& token);

}  // namespace vonel::platform
