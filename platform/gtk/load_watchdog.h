// A time limit for the start of a page load, which WebKitGTK does not offer per request.
#pragma once

#include <webkit2/webkit2.h>

namespace vonel::platform::gtk {

// Stops the load just asked of `view` unless it has been committed within `seconds`; the
// stopped load then fails through load-failed like any other. A later call replaces the watch.
void watchLoadCommit(WebKitWebView* view, double seconds);

}  // namespace vonel::platform::gtk
