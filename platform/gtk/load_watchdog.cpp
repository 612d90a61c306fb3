#include "platform/gtk/load_watchdog.h"

#include <algorithm>
#include <cmath>
#include <string_view>

#include "platform/gtk/c_callback.h"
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
  SourceHandle deadline;

  ~CommitWatch() {
    if (changedHandler && g_signal_handler_is_connected(view, changedHandler))
      g_signal_handler_disconnect(view, changedHandler);
  }
};

void endWatch(WebKitWebView* view) {
  g_object_set_data(G_OBJECT(view), kWatchKey, nullptr);
}

void onLoadChanged(WebKitWebView* view, WebKitLoadEvent event, gpointer) {
  if (event != WEBKIT_LOAD_COMMITTED && event != WEBKIT_LOAD_FINISHED) return;
  if (isStatusPage(webkit_web_view_get_uri(view))) return;
  endWatch(view);
}

gboolean onDeadline(CommitWatch& watch) {
  watch.deadline.forget();
  WebKitWebView* view = watch.view;
  endWatch(view);  // deletes `watch`
  // A load that failed meanwhile has left a status page behind, which is not touched. (Failures
  // themselves cannot be watched: the shell's handler claims load-failed.)
  if (webkit_web_view_is_loading(view) && !isStatusPage(webkit_web_view_get_uri(view)))
    webkit_web_view_stop_loading(view);
  return G_SOURCE_REMOVE;
}

}  // namespace

void watchLoadCommit(WebKitWebView* view, double seconds) {
  // The view owns the watch; its deadline borrows it.
  using Deadline = CCallback<&onDeadline>;
  CommitWatch* watch = Deadline::box();
  watch->view = view;
  g_object_set_data_full(G_OBJECT(view), kWatchKey, watch, Deadline::destroy);
  watch->changedHandler =
      g_signal_connect(view, "load-changed", G_CALLBACK(onLoadChanged), nullptr);
  const auto milliseconds = static_cast<guint>(std::lround(std::max(0.0, seconds) * 1000));
  watch->deadline =
      SourceHandle(g_timeout_add(milliseconds, Deadline::call, Deadline::borrow(*watch)));
}

}  // namespace vonel::platform::gtk
