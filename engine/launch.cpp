/*
 * Turns the resolved backend, interpreter and data paths into a process launch, then hands the
 * running engine to the exit handling in watchEngine(). It returns without waiting for the engine
 * to answer; launchAndWait() follows it with the health probes.
 */
#include <map>
#include <string>

#include "app/app_delegate.h"
#include "engine/engine_layout.h"

namespace vonel {

namespace {
constexpr const char* kLaunchFailedPrefix = "启动本地行情引擎失败：";

// The shell's own environment with the engine's four settings taking precedence.
std::map<std::string, std::string> engineEnvironment(std::map<std::string, std::string> inherited,
                                                     const std::string& port,
                                                     const std::string& dataDir) {
  // Assignment overwrites an inherited value: a PORT=3000 in the user's environment gives way to
  // the port the probes ask.
  inherited["PORT"] = port;
  inherited["VONEL_DATA_DIR"] = dataDir;
  inherited["VONEL_NATIVE_NOTIFY"] = "1";
  // Python then writes its output at once instead of holding it in a buffer.
  inherited["PYTHONUNBUFFERED"] = "1";
  return inherited;
}
}  // namespace

void AppDelegate::startLocalServer() {
  const std::string backendDir = resolveBackendDir();
  const std::string pythonPath = resolvePythonPath();
  const std::string dataDir = resolveDataDir();

  platform::ProcessLauncher& launcher = platform_.processLauncher();
  platform::ProcessSpec processSpec;
  processSpec.executable = pythonPath;
  processSpec.arguments = {backendDir + kEngineScriptComponent};
  processSpec.workingDirectory = backendDir;
  processSpec.environment = engineEnvironment(launcher.environment(), port, dataDir);

  platform::LaunchResult result = launcher.launch(processSpec);
  if (!result.process) {
    log("startLocalServer failed: " + result.errorDescription);
    showStatusHTML(kLaunchFailedPrefix + result.errorDescription);
    return;
  }
  // Set before the exit handler is installed, because engineExited() ignores a process other than
  // this one; a late exit of the engine replaced here is dropped the same way.
  serverProcess = std::move(result.process);
  log("started bundled server pid=" + std::to_string(serverProcess->processId()) +
      " dir=" + backendDir + " data=" + dataDir);
  watchEngine(serverProcess);
}

}  // namespace vonel
