#include "platform/gtk/web_settings.h"

#include <glob.h>

#include <cstdlib>
#include <cstring>

namespace vonel::platform::gtk {

namespace {

bool envIs(const char* name, const char* value) {
  const char* set = std::getenv(name);
  return set && std::strcmp(set, value) == 0;
}

// A DRM render node is what lets Mesa draw on a GPU; without one, or when software GL is
// forced, WebKit's compositor would run on the CPU rasteriser.
bool renderingInSoftware() {
  if (envIs("LIBGL_ALWAYS_SOFTWARE", "1") || envIs("LIBGL_ALWAYS_SOFTWARE", "true")) return true;
  glob_t nodes{};
  const bool found = ::glob("/dev/dri/renderD*", 0, nullptr, &nodes) == 0 && nodes.gl_pathc > 0;
  ::globfree(&nodes);
  return !found;
}

}  // namespace

void configureForSinglePageShell(WebKitWebView* view) {
  WebKitSettings* settings = webkit_web_view_get_settings(view);
  WebKitWebContext* context = webkit_web_view_get_context(view);
#ifdef VONEL_SETTINGS_EXPERIMENT
  if (envIs("VX_NEVER", "1") && renderingInSoftware())
    webkit_settings_set_hardware_acceleration_policy(settings, WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
  if (envIs("VX_CACHE", "viewer")) webkit_web_context_set_cache_model(context, WEBKIT_CACHE_MODEL_DOCUMENT_VIEWER);
  if (envIs("VX_CACHE", "browser")) webkit_web_context_set_cache_model(context, WEBKIT_CACHE_MODEL_WEB_BROWSER);
  if (envIs("VX_CACHE", "docbrowser")) webkit_web_context_set_cache_model(context, WEBKIT_CACHE_MODEL_DOCUMENT_BROWSER);
  if (envIs("VX_PREFETCH", "1")) webkit_web_context_prefetch_dns(context, "127.0.0.1");
  if (envIs("VX_NOPAGECACHE", "1")) webkit_settings_set_enable_page_cache(settings, FALSE);
  if (envIs("VX_NOCANVAS", "1")) webkit_settings_set_enable_2d_canvas_acceleration(settings, FALSE);
  if (envIs("VX_NOWEBGL", "1")) webkit_settings_set_enable_webgl(settings, FALSE);
#else
  (void)settings;
  (void)context;
#endif
}

}  // namespace vonel::platform::gtk
