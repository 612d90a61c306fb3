// Where the engine's files sit, shared by the lookups and the launch.
#pragma once

namespace vonel {

// The engine script, appended to the backend directory.
inline constexpr const char* kEngineScriptComponent = "/server.py";

}  // namespace vonel
