/*
 * Builds the application object around the platform's main queue and clock, and composes the
 * engine's loopback address.
 */
#include "app/app_delegate.h"

#include <utility>

#include "web/hand_over_gate.h"
#include "web/page_state.h"

namespace vonel {

namespace {
constexpr const char* kEnginePort = "18765";
constexpr const char* kLoopbackOrigin = "http://127.0.0.1:";
}  // namespace

// Members initialise in the header's order, so the log paths are set before the gate gets its
// callback, which holds a bare `this` and must not run after this object is gone.
AppDelegate::AppDelegate(platform::Platform& platform, std::string logPath,
                         std::string fallbackLogPath)
    : port(kEnginePort),
      platform_(platform),
      logPath_(std::move(logPath)),
      fallbackLogPath_(std::move(fallbackLogPath)),
      page_(std::make_shared<web::PageState>(platform.mainQueue())),
      handOvers_(std::make_shared<web::HandOverGate>(
          platform.mainQueue(), [this](const std::string& line) { log(line); })),
      engineSupervisor_(platform.mainQueue(), platform.clock()) {}

std::string AppDelegate::baseURL() const {
  return kLoopbackOrigin + port;
}

}  // namespace vonel
