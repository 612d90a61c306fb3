// WebKit's settings for a shell that shows one local single-page application all day.
#pragma once

#include <webkit2/webkit2.h>

namespace vonel::platform::gtk {

// Call first thing in the process, before GTK opens the display and while no other thread runs:
// it may set an environment variable that GDK reads once at start-up.
void prepareWebRendering();

// Applies the speed and memory choices to a new web view, its settings and its web context.
// Touches nothing the shell's behaviour depends on: navigation, reload and developer extras.
void configureForSinglePageShell(WebKitWebView* view);

}  // namespace vonel::platform::gtk
