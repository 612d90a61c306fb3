#include "platform/gtk/content_sandbox.h"

#include <unistd.h>
#include <webkit2/webkit2.h>

#include "platform/gtk/gobject_ptr.h"
#include "platform/posix/confinement.h"

namespace vonel::platform::gtk {

namespace {

// Where WebKitGTK looks for them; it takes no other path. Without xdg-dbus-proxy it aborts the
// whole process when it starts the page's process, so both must be there before it is asked.
constexpr const char* kBubblewrap = "/usr/bin/bwrap";
constexpr const char* kDBusProxy = "/usr/bin/xdg-dbus-proxy";
constexpr const char* kDisableVariable = "WEBKIT_DISABLE_SANDBOX_THIS_IS_DANGEROUS";
// The kernel cuts process names to 15 characters.
constexpr const char* kWebProcessName = "WebKitWebProces";

bool executable(const char* path) {
  return ::access(path, X_OK) == 0;
}

// WebKitGTK 2.50 does not fall back when bubblewrap cannot make its namespaces (no unprivileged
// user namespaces, a container): it aborts the whole process as it starts the sandboxed D-Bus
// proxy. So bubblewrap is tried first, the way WebKit's own container check tries it; the
// answer is its error, or none when it works.
std::optional<std::string> bubblewrapFailure() {
  const gchar* argv[] = {
      kBubblewrap,     "--ro-bind",         "/",    "/",    "--proc", "/proc", "--dev", "/dev",
      "--unshare-all", "--die-with-parent", "true", nullptr};
  gchar* errorText = nullptr;
  gint status = 0;
  GError* spawnError = nullptr;
  const bool ran =
      g_spawn_sync(nullptr, const_cast<gchar**>(argv), nullptr,
                   static_cast<GSpawnFlags>(G_SPAWN_STDOUT_TO_DEV_NULL | G_SPAWN_CLOEXEC_PIPES),
                   nullptr, nullptr, nullptr, &errorText, &status, &spawnError);
  const GCharPtr errorOutput(errorText);
  const CHandle<GError, g_error_free> error(spawnError);
  if (!ran) return std::string(error ? error->message : "bubblewrap did not start");
  if (g_spawn_check_wait_status(status, nullptr)) return std::nullopt;
  const std::string message = errorText ? g_strstrip(errorText) : "";
  return message.empty() ? std::string("bubblewrap failed") : message;
}

std::optional<std::string> turnOn() {
  if (g_getenv(kDisableVariable))
    return std::string("turned off by ") + kDisableVariable + " in the environment";
  for (const char* program : {kBubblewrap, kDBusProxy})
    if (!executable(program)) return std::string(program) + " is not installed";
  if (auto failure = bubblewrapFailure()) return "bubblewrap cannot start here: " + *failure;
  webkit_web_context_set_sandbox_enabled(webkit_web_context_get_default(), TRUE);
  return std::nullopt;
}

}  // namespace

std::optional<std::string> requestContentSandbox() {
  // WebKit allows the choice only before its first web process; it is made once.
  static const std::optional<std::string> answer = turnOn();
  return answer;
}

ContentConfinement findContentConfinement(const std::optional<std::string>& notRequestedBecause) {
  ContentConfinement found;
  found.sandboxRequested = !notRequestedBecause;
  found.notRequestedBecause = notRequestedBecause.value_or("");
  const auto processes = descendantsNamed(::getpid(), kWebProcessName);
  if (processes.empty()) return found;
  // The newest one shows the page; with one web view there is rarely more than one.
  found.pid = processes.back();
  const ProcessConfinement seen = inspectConfinement(*found.pid, g_get_home_dir());
  found.ownMountNamespace = seen.ownMountNamespace;
  found.seccompFilter = seen.seccompFilter;
  found.seesHome = seen.seesHome;
  return found;
}

}  // namespace vonel::platform::gtk
