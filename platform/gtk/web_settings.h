// WebKit's settings for a shell that shows one local single-page application all day.
#pragma once

#include <webkit2/webkit2.h>

namespace vonel::platform::gtk {

// Applies the speed and memory choices to a new web view, its settings and its web context.
// Touches nothing the shell's behaviour depends on: navigation, reload and developer extras.
void configureForSinglePageShell(WebKitWebView* view);

}  // namespace vonel::platform::gtk
