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

class ProcNetListeners : public LoopbackListeners {
 public:
  std::vector<uint32_t> listenerUids(uint16_t port) override;
  uint32_t currentUid() override;
};

}  // namespace vonel::platform
