// What the engine's keeper (platform/keeper/) tells the shell, one line per event on its standard
// output. The keeper is a child subreaper: every process the engine starts stays its descendant,
// so it can stop all of them, and it does when the shell asks (SIGTERM) or dies (its parent-death
// signal is SIGTERM). It exits once none of them is left.
//
//   line                      meaning
//   started PID               the engine runs as PID (its own process group)
//   failed ERRNO              the engine could not be executed; the keeper exits
//   exited STATUS REMAINING   the engine exited with STATUS; REMAINING is 1 while other processes
//   signaled SIGNAL REMAINING of its tree still run (then the keeper stays for them), else 0
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace vonel::platform {

// The keeper's path, relative to the installation prefix (and to the build tree).
inline constexpr const char* kKeeperComponent = "/libexec/vonel/vonel-keeper";
// Set in the engine's environment to a random value per start; its descendants inherit it, so a
// later run can tell the processes that a run started from any other process of the user.
inline constexpr const char* kEngineTokenVariable = "VONEL_ENGINE_TOKEN";

struct KeeperMessage {
  enum class Kind { Started, Failed, Exited, Signaled };
  Kind kind = Kind::Started;
  int64_t value = 0;       // the pid, errno, exit status or signal
  bool remaining = false;  // exited/signaled: other processes of the tree still run
  bool operator==(const KeeperMessage&) const = default;
};

// One line, with its line feed.
std::string formatKeeperMessage(const KeeperMessage& message);
// One line without its line feed; none when it is not one of the keeper's.
std::optional<KeeperMessage> parseKeeperMessage(std::string_view line);

}  // namespace vonel::platform
