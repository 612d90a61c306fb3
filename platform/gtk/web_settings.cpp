#include "platform/gtk/web_settings.h"

#include <glob.h>

#include <cstring>

#include "platform/gtk/own_environment.h"

namespace vonel::platform::gtk {

namespace {

constexpr const char* kGLDisabledWarning =
    "Disabled hardware acceleration because GTK failed to initialize GL";

bool forcedSoftwareGL() {
  const gchar* value = g_getenv("LIBGL_ALWAYS_SOFTWARE");
  return value && (std::strcmp(value, "1") == 0 || std::strcmp(value, "true") == 0);
}

bool hasRenderNode() {
  glob_t nodes{};
  const bool found = ::glob("/dev/dri/renderD*", 0, nullptr, &nodes) == 0 && nodes.gl_pathc > 0;
  ::globfree(&nodes);
  return found;
}

// Mesa draws on a GPU only through a DRM render node. Without one, or with software GL forced,
// every GL context runs on the CPU rasteriser and buys nothing but start-up time and memory.
bool renderingInSoftware() {
  static const bool software = forcedSoftwareGL() || !hasRenderNode();
  return software;
}

// WebKit asks GDK for GL even with compositing off, and warns on standard error at every start
// that it got none: that is the choice made here, not a fault, so that one line is dropped.
void dropGLDisabledWarning(const gchar* domain, GLogLevelFlags level, const gchar* message,
                           gpointer) {
  if (message && g_str_has_prefix(message, kGLDisabledWarning)) return;
  g_log_default_handler(domain, level, message, nullptr);
}

}  // namespace

void prepareWebRendering() {
  if (!renderingInSoftware()) return;
  // GDK sets up GLX when it opens an X display, for GL widgets the shell never makes: about
  // 50 ms of CPU at start-up on the software rasteriser.
  setUnlessSet("GDK_GL", "disable");
  // Otherwise the first web view checks whether it could composite by setting up EGL (Mesa's
  // rasteriser with LLVM, about 140 ms) before WebKit launches its processes for the first load.
  setUnlessSet("WEBKIT_DISABLE_COMPOSITING_MODE", "1");
  g_log_set_handler(nullptr, G_LOG_LEVEL_WARNING, dropGLDisabledWarning, nullptr);
}

void configureForSinglePageShell(WebKitWebView* view) {
  // Compositing on the CPU rasteriser costs the process tree 85 MiB and delays the first page.
  if (renderingInSoftware())
    webkit_settings_set_hardware_acceleration_policy(webkit_web_view_get_settings(view),
                                                     WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
  // The document-viewer model saves 20 MiB only after a dozen page loads and makes each load
  // 100 ms slower; the engine's pages are one application, so the browser model stays.
  webkit_web_context_set_cache_model(webkit_web_view_get_context(view),
                                     WEBKIT_CACHE_MODEL_WEB_BROWSER);
}

}  // namespace vonel::platform::gtk
