#include "platform/posix/proc_net_listeners.h"

#include <unistd.h>

#include <array>
#include <fstream>
#include <sstream>

namespace vonel::platform {

namespace {

constexpr std::array<const char*, 2> kTables{"/proc/net/tcp", "/proc/net/tcp6"};
constexpr std::string_view kListenState = "0A";

// Addresses as the kernel prints them: 32-bit words in host order (little-endian here).
// ::1 is not among them: it never receives a connection to 127.0.0.1.
constexpr std::array<std::string_view, 5> kLoopbackReachable{
    "0100007F",                          // 127.0.0.1
    "00000000",                          // 0.0.0.0
    "00000000000000000000000000000000",  // ::
    "0000000000000000FFFF00000100007F",  // ::ffff:127.0.0.1
    "0000000000000000FFFF000000000000",  // ::ffff:0.0.0.0
};

bool reachableFromLoopback(std::string_view address) {
  for (const auto reachable : kLoopbackReachable)
    if (address == reachable) return true;
  return false;
}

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

std::string readWhole(const char* path) {
  std::ifstream in(path);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

}  // namespace

std::vector<uint32_t> loopbackListenerUids(std::string_view table, uint16_t port) {
  std::vector<uint32_t> uids;
  std::istringstream lines{std::string(table)};
  std::string line;
  std::getline(lines, line);  // the column titles
  while (std::getline(lines, line)) {
    // sl local_address rem_address st tx_queue:rx_queue tr:tm->when retrnsmt uid ...
    std::istringstream fields(line);
    std::string slot, local, remote, state, queues, timer, retransmits;
    uint32_t uid = 0;
    if (!(fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid))
      continue;
    const size_t colon = local.find(':');
    uint16_t localPort = 0;
    if (colon == std::string::npos ||
        !parsePort(std::string_view(local).substr(colon + 1), localPort))
      continue;
    if (state != kListenState || localPort != port) continue;
    if (!reachableFromLoopback(std::string_view(local).substr(0, colon))) continue;
    uids.push_back(uid);
  }
  return uids;
}

std::vector<uint32_t> ProcNetListeners::listenerUids(uint16_t port) {
  std::vector<uint32_t> uids;
  for (const char* table : kTables) {
    const auto found = loopbackListenerUids(readWhole(table), port);
    uids.insert(uids.end(), found.begin(), found.end());
  }
  return uids;
}

uint32_t ProcNetListeners::currentUid() {
  return static_cast<uint32_t>(::getuid());
}

}  // namespace vonel::platform
