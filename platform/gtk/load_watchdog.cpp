#include "platform/gtk/load_watchdog.h"

#include <algorithm>
#include <cmath>
#include <string_view>

#include "platform/gtk/gobject_ptr.h"

namespace vonel::platform::gtk {

namespace {

constexpr const char* kWatchKey = "vonel-load-commit-watch";
// The shell's status pages are loaded as HTML without a base address, so they show this
// address; their load events are never those of the watched load.
constexpr std::string_view kStatusPageURI = "about:blank";

bool isStatusPage(const gchar* uri) {
  return uri && kStatusPageURI == uri;
}

// Attached to the web view as object data: replacing or clearing the data ends the watch.
struct CommitWatch {
  WebKitWebView* view = nullptr;
  gulong changedHandler = 0;
  gulong loadingHandler = 0;
  SourceHandle deadline;

  ~CommitWatch() {
    for (gulong handler : {changedHandler, loadingHandler})
      if (handler && g_signal_handler_is_connected(view, handler))
        g_signal_handler_disconnect(view, handler);
  }
};

void endWatch(WebKitWebView* view) {
  g_printerr("DBG endWatch\n");
  g_object_set_data(G_OBJECT(view), kWatchKey, nullptr);
}

void onLoadChanged(WebKitWebView* view, WebKitLoadEvent event, gpointer) {
  g_printerr("DBG changed %d %s loading=%d\n", event, webkit_web_view_get_uri(view), webkit_web_view_is_loading(view));
  if (event != WEBKIT_LOAD_COMMITTED && event != WEBKIT_LOAD_FINISHED) return;
  if (isStatusPage(webkit_web_view_get_uri(view))) return;
  endWatch(view);
}

// The view stops loading once the watched load (and any that replaced it) has finished or
// failed. Failures are not watched directly: their handler claims the signal.
void onLoadingChanged(WebKitWebView* view, GParamSpec*, gpointer) {
  g_printerr("DBG is-loading %d %s\n", webkit_web_view_is_loading(view), webkit_web_view_get_uri(view));
  if (!webkit_web_view_is_loading(view)) endWatch(view);
}

gboolean onDeadline(gpointer data) {
  auto* watch = static_cast<CommitWatch*>(data);
  watch->deadline.forget();
  WebKitWebView* view = watch->view;
  endWatch(view);  // deletes `watch`
  g_printerr("DBG fire loading=%d %s\n", webkit_web_view_is_loading(view), webkit_web_view_get_uri(view));
  // Only a load still under way is stopped; a page that has already failed is left alone.
  if (webkit_web_view_is_loading(view) && !isStatusPage(webkit_web_view_get_uri(view)))
    webkit_web_view_stop_loading(view);
  return G_SOURCE_REMOVE;
}

void deleteWatch(gpointer data) {
  delete static_cast<CommitWatch*>(data);
}

}  // namespace

void watchLoadCommit(WebKitWebView* view, double seconds) {
  auto* watch = new CommitWatch;
  watch->view = view;
  g_printerr("DBG arm loading=%d %s\n", webkit_web_view_is_loading(view), webkit_web_view_get_uri(view));
  g_object_set_data_full(G_OBJECT(view), kWatchKey, watch, &deleteWatch);
  watch->changedHandler =
      g_signal_connect(view, "load-changed", G_CALLBACK(onLoadChanged), nullptr);
  watch->loadingHandler =
      g_signal_connect(view, "notify::is-loading", G_CALLBACK(onLoadingChanged), nullptr);
  const auto milliseconds = static_cast<guint>(std::lround(std::max(0.0, seconds) * 1000));
  watch->deadline = SourceHandle(g_timeout_add(milliseconds, &onDeadline, watch));
}

}  // namespace vonel::platform::gtk
