// Owners of listening TCP sockets, from the kernel's socket tables in /proc/net.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "platform/platform.h"

namespace vonel::platform {

// User ids of the sockets in one /proc/net/tcp or /proc/net/tcp6 table that listen on `port`
// at an address that 127.0.0.1 reaches: 127.0.0.1 or the wildcard, also as IPv4-mapped IPv6.
std::vector<uint32_t> loopbackListenerUids(std::string_view table, uint16_t port);

struct ListeningSocket {
  uint32_t uid = 0;
  uint64_t inode = 0;
};
// The same sockets with their inodes, which name them among a process's descriptors.
std::vector<ListeningSocket> loopbackListenerSockets(std::string_view table, uint16_t port);
// A /proc/PID/cmdline as one line: arguments joined by spaces, cut after 4096 characters.
std::string commandLineText(std::string_view raw);
// The program's file name from the target of /proc/PID/exe, else from /proc/PID/comm (which
// the process may rename and the kernel cuts to 15 characters); empty when neither is readable.
std::string executableName(std::string_view exeTarget, std::string_view comm);

class ProcNetListeners : public LoopbackListeners {
 public:
  std::vector<uint32_t> listenerUids(uint16_t port) override;
  std::vector<PortHolder> holders(uint16_t port) override;
  uint32_t currentUid() override;
};

}  // namespace vonel::platform
