#include "platform/gtk/web_settings.h"

#include <glob.h>

#include <cstring>

namespace vonel::platform::gtk {

namespace {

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
// every GL context is the CPU rasteriser, and GL buys nothing but start-up time and memory.
bool renderingInSoftware() {
  static const bool software = forcedSoftwareGL() || !hasRenderNode();
  return software;
}

}  // namespace

void prepareWebRendering() {
  // GDK probes GLX when it opens an X display, loading the whole software GL stack (some 200 ms
  // here) for GL widgets the shell never makes. A value the user set is kept.
  if (renderingInSoftware()) g_setenv("GDK_GL", "disable", FALSE);
}

void configureForSinglePageShell(WebKitWebView* view) {
  WebKitSettings* settings = webkit_web_view_get_settings(view);
  WebKitWebContext* context = webkit_web_view_get_context(view);
  // Composited on the CPU rasteriser, the view takes 85 MiB more and paints later.
  if (renderingInSoftware())
    webkit_settings_set_hardware_acceleration_policy(settings,
                                                     WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
#ifdef VONEL_SETTINGS_EXPERIMENT
  auto envIs = [](const char* name, const char* value) {
    const gchar* set = g_getenv(name);
    return set && std::strcmp(set, value) == 0;
  };
  if (envIs("VX_CACHE", "viewer"))
    webkit_web_context_set_cache_model(context, WEBKIT_CACHE_MODEL_DOCUMENT_VIEWER);
  if (envIs("VX_CACHE", "browser"))
    webkit_web_context_set_cache_model(context, WEBKIT_CACHE_MODEL_WEB_BROWSER);
  if (envIs("VX_CACHE", "docbrowser"))
    webkit_web_context_set_cache_model(context, WEBKIT_CACHE_MODEL_DOCUMENT_BROWSER);
  if (envIs("VX_ACCEL", "1"))
    webkit_settings_set_hardware_acceleration_policy(settings,
                                                     WEBKIT_HARDWARE_ACCELERATION_POLICY_ON_DEMAND);
#else
  (void)context;
#endif
}

}  // namespace vonel::platform::gtk
