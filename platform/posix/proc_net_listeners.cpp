#include "platform/posix/proc_net_listeners.h"

#include <unistd.h>

#include <array>
#include <cstdlib>
#include <limits>
#include <map>
#include <sstream>

#include "platform/posix/proc_reader.h"

namespace vonel::platform {

namespace {

// IPv6 sockets have a table of their own, and one bound to the wildcard can take IPv4 connections
// too, so both are searched.
constexpr std::array<const char*, 2> kTables{"/proc/net/tcp", "/proc/net/tcp6"};
constexpr std::string_view kListenState = "0A";
constexpr std::string_view kSocketPrefix = "socket:[";
// Only the log shows the command line; the cut keeps one line readable there.
constexpr size_t kCommandLength = 4096;
// The kernel appends this to the target of an exe link once the program's file has been unlinked.
constexpr std::string_view kDeletedSuffix = " (deleted)";

// Addresses as the kernel prints them: 32-bit words in host order (little-endian here).
// ::1 is not among them: it never receives a connection to 127.0.0.1.
constexpr std::array<std::string_view, 5> kLoopbackReachable{
    "0100007F",                          // 127.0.0.1
    "00000000",                          // 0.0.0.0
    "00000000000000000000000000000000",  // ::
    "0000000000000000FFFF00000100007F",  // ::ffff:127.0.0.1
    "0000000000000000FFFF000000000000",  // ::ffff:0.0.0.0
};

// Compares the text as it stands, so the digits must be upper case, as the kernel prints them.
bool reachableFromLoopback(std::string_view address) {
  for (const auto reachable : kLoopbackReachable)
    if (address == reachable) return true;
  return false;
}

// Four hex digits at most keep the value within 16 bits: "1F90" grows through 1, 31 and 505 to
// 8080. On failure `port` keeps its old value.
bool parsePort(std::string_view hex, uint16_t& port) {
  if (hex.empty() || hex.size() > 4) return false;
  unsigned value = 0;
  for (const char c : hex) {
    value <<= 4;
    if (c >= '0' && c <= '9')
      value |= static_cast<unsigned>(c - '0');
    else if (c >= 'A' && c <= 'F')
      value |= static_cast<unsigned>(c - 'A' + 10);
    else if (c >= 'a' && c <= 'f')
      value |= static_cast<unsigned>(c - 'a' + 10);
    else
      return false;
  }
  port = static_cast<uint16_t>(value);
  return true;
}

// A table of every socket of the system: no cut.
std::string socketTable(const char* path) {
  return readProcFile(path, std::numeric_limits<size_t>::max()).value_or(std::string());
}

}  // namespace

std::vector<uint32_t> loopbackListenerUids(std::string_view table, uint16_t port) {
  std::vector<uint32_t> uids;
  for (const auto& socket : loopbackListenerSockets(table, port)) uids.push_back(socket.uid);
  return uids;
}

// Skips a line that does not parse and goes on with the next. For port 8080, a local address of
// 0100007F:1F90 in state 0A matches.
std::vector<ListeningSocket> loopbackListenerSockets(std::string_view table, uint16_t port) {
  std::vector<ListeningSocket> sockets;
  std::istringstream lines{std::string(table)};
  std::string line;
  std::getline(lines, line);  // the column titles
  while (std::getline(lines, line)) {
    // sl local_address rem_address st tx_queue:rx_queue tr:tm->when retrnsmt uid ...
    std::istringstream fields(line);
    std::string slot, local, remote, state, queues, timer, retransmits, timeouts;
    uint32_t uid = 0;
    uint64_t inode = 0;
    // Columns that are not needed are read as text, so their format does not matter; uid and inode
    // must be numbers or the line is dropped.
    if (!(fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >>
          timeouts >> inode))
      continue;
    const size_t colon = local.find(':');
    uint16_t localPort = 0;
    if (colon == std::string::npos ||
        !parsePort(std::string_view(local).substr(colon + 1), localPort))
      continue;
    if (state != kListenState || localPort != port) continue;
    if (!reachableFromLoopback(std::string_view(local).substr(0, colon))) continue;
    sockets.push_back({uid, inode});
  }
  return sockets;
}

// The NULs at the end go first, or they would turn into trailing spaces: "a", NUL, "-b", NUL
// becomes "a -b". A cut text is three characters longer than the limit because of the dots.
std::string commandLineText(std::string_view raw) {
  std::string text(raw);
  while (!text.empty() && text.back() == '\0') text.pop_back();
  for (char& c : text)
    if (c == '\0') c = ' ';
  if (text.size() > kCommandLength) text = text.substr(0, kCommandLength) + "...";
  return text;
}

// Removes the suffix before looking for the slash, so "/usr/bin/foo (deleted)" gives "foo". A
// target that is empty or has no name after its last slash falls back to `comm`, without its line
// feed.
std::string executableName(std::string_view exeTarget, std::string_view comm) {
  if (exeTarget.ends_with(kDeletedSuffix)) exeTarget.remove_suffix(kDeletedSuffix.size());
  const size_t slash = exeTarget.rfind('/');
  if (slash != std::string_view::npos && slash + 1 < exeTarget.size())
    return std::string(exeTarget.substr(slash + 1));
  while (!comm.empty() && comm.back() == '\n') comm.remove_suffix(1);
  return std::string(comm);
}

std::vector<PortHolder> ProcNetListeners::holders(uint16_t port) {
  std::vector<PortHolder> found;
  std::map<uint64_t, uint32_t> owners;  // socket inode -> uid
  for (const char* table : kTables)
    for (const auto& socket : loopbackListenerSockets(socketTable(table), port))
      owners.emplace(socket.inode, socket.uid);
  // Without a listener there is nothing to match, and the costly walk over the processes is
  // spared.
  if (owners.empty()) return found;
  std::map<uint64_t, PortHolder> seen;
  // Only processes whose descriptors this user may read show up: its own (or all, for root).
  for (const int64_t pid : processIds()) {
    for (const std::string& target : descriptorTargets(pid)) {
      if (!std::string_view(target).starts_with(kSocketPrefix)) continue;
      // The conversion stops at the closing bracket, so "socket:[12345]" gives 12345.
      const auto inode = std::strtoull(target.c_str() + kSocketPrefix.size(), nullptr, 10);
      const auto owner = owners.find(inode);
      // The first process found with the socket is reported; others that share it, such as forked
      // children, add no second entry.
      if (owner == owners.end() || seen.count(inode)) continue;
      seen[inode] = {owner->second, pid,
                     commandLineText(readProcFile(procPath(pid, "cmdline")).value_or("")),
                     executableName(linkTarget(procPath(pid, "exe")),
                                    readProcFile(procPath(pid, "comm")).value_or(""))};
    }
  }
  // Goes through the sockets, not the processes, so a listener whose process could not be found
  // still appears, with its user id but no pid.
  for (const auto& [inode, uid] : owners) {
    const auto holder = seen.find(inode);
    found.push_back(holder != seen.end() ? holder->second : PortHolder{uid, std::nullopt, {}, {}});
  }
  return found;
}

// A user id is repeated for each matching socket; duplicates are not removed.
std::vector<uint32_t> ProcNetListeners::listenerUids(uint16_t port) {
  std::vector<uint32_t> uids;
  for (const char* table : kTables) {
    const auto found = loopbackListenerUids(socketTable(table), port);
    uids.insert(uids.end(), found.begin(), found.end());
  }
  return uids;
}

uint32_t ProcNetListeners::currentUid() {
  return static_cast<uint32_t>(::getuid());
}

}  // namespace vonel::platform
