#include "app/app_delegate.h"
#include "engine/engine_layout.h"

namespace vonel {

namespace {
constexpr const char* kBackendComponent = "/backend";
constexpr const char* kInterpreterCandidates[] = {
    "/usr/bin/python3",
    "/opt/homebrew/bin/python3",
    "/usr/local/bin/python3",
};
constexpr const char* kFallbackInterpreter = "/usr/bin/python3";
constexpr const char* kDataComponent = "/Vonel";
}  // namespace

// Each lookup asks the file system again: the answers may change while the shell runs.

std::string AppDelegate::resolveBackendDir() {
  platform::Bundle& bundle = platform_.bundle();
  if (auto resources = bundle.resourcePath()) {
    const std::string candidate = *resources + kBackendComponent;
    if (platform_.fileManager().fileExists(candidate + kEngineScriptComponent)) return candidate;
  }
  return bundle.bundlePath();
}

std::string AppDelegate::resolvePythonPath() {
  for (const char* candidate : kInterpreterCandidates)
    if (platform_.fileManager().isExecutableFile(candidate)) return candidate;
  return kFallbackInterpreter;
}

std::string AppDelegate::resolveDataDir() {
  const std::string path = platform_.bundle().userDataDirectory() + kDataComponent;
  // The engine and the queue relay cope with a missing directory; its path is wanted regardless.
  platform_.fileManager().createDirectories(path);
  return path;
}

}  // namespace vonel
