// The engines' trees as the record names them: the record written at each start, the stop of the
// processes that carry a start's token (when its keeper is gone, or what a killed run left).
#pragma once

#include <functional>
#include <string>

#include "platform/platform.h"

namespace vonel::platform::gtk {

// Records the start of an engine whose keeper is `keeperPid` under `token`; the record's name,
// or empty when there is no usable folder (nothing is written then).
std::string recordEngineStart(const std::string& token, int64_t keeperPid);
void removeEngineRecord(const std::string& name);

// SIGTERM and SIGCONT now to every process of the user whose environment carries `token`,
// SIGKILL at 2 s to what is left (and to what joined); `done` runs on the main loop with how many
// there were, once they are gone (at 3 s at the latest), or at once when there are none.
void stopTokenProcesses(const std::string& token, std::function<void(size_t stopped)> done);

// Stops what earlier runs recorded and did not stop (they were killed with their keeper), and
// removes their records; `done` gets the count and the problem with the record's folder, if any.
void stopLeftoverTrees(std::function<void(const LeftoverStop&)> done);

}  // namespace vonel::platform::gtk
