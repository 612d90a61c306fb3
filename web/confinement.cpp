/*
 * Turns what the platform found out about the web content process into one log line. The
 * delegate's callback passes the finding to `confinementLogLine`, which tests for a sandbox never
 * requested, then for no process found, and only then describes the process.
 */
#include "web/confinement.h"

#include "app/app_delegate.h"

namespace vonel {

namespace {
constexpr const char* kConfinedPrefix = "web content sandbox: on, ";
constexpr const char* kUnconfinedPrefix = "web content sandbox: OFF, pages run with your rights: ";
constexpr const char* kNoProcessFound = "no web content process found";
constexpr const char* kNotConfinedHint =
    " (bubblewrap could not set up its namespaces here: no unprivileged user namespaces, or a "
    "container)";

// Dereferences the pid, so callers must have ruled out a missing process first.
std::string describeProcess(const platform::ContentConfinement& c) {
  std::string text = "WebKitWebProcess pid=" + std::to_string(*c.pid) + ": ";
  text += c.ownMountNamespace ? "own mount namespace" : "Vonel's mount namespace";
  text += c.seccompFilter ? ", seccomp filter" : ", no seccomp filter";
  text += c.seesHome ? ", sees the home directory" : ", home directory not visible";
  return text;
}
}  // namespace

bool isConfined(const platform::ContentConfinement& c) {
  return c.sandboxRequested && c.pid && (c.ownMountNamespace || c.seccompFilter) && !c.seesHome;
}

std::string confinementLogLine(const platform::ContentConfinement& c) {
  if (!c.sandboxRequested) return kUnconfinedPrefix + c.notRequestedBecause;
  if (!c.pid) return std::string(kUnconfinedPrefix) + kNoProcessFound;
  if (isConfined(c)) return kConfinedPrefix + describeProcess(c);
  // The hint fits only when neither measure is present. A process with a seccomp filter that still
  // sees the home directory is logged as OFF, but without the hint.
  const bool nothing = !c.ownMountNamespace && !c.seccompFilter;
  return kUnconfinedPrefix + describeProcess(c) + (nothing ? kNotConfinedHint : "");
}

void AppDelegate::webViewContentConfinementFound(const platform::ContentConfinement& found) {
  log(confinementLogLine(found));
}

}  // namespace vonel
