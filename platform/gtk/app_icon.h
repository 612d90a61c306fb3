// Vonel's own icon: installed under PREFIX/share/icons/hicolor, also found through the icon theme.
#pragma once

#include <gdk-pixbuf/gdk-pixbuf.h>

#include <string>

#include "platform/gtk/gobject_ptr.h"

namespace vonel::platform::gtk {

inline constexpr const char* kApplicationIconName = "app.vonel.Vonel";

// Once GTK is initialised: makes the prefix's icons findable by name and sets the icon that
// every window of the application shows.
void installApplicationIcon(const std::string& bundlePath);

// The icon rendered at `pixels` x `pixels`: the prefix's file first, then the icon theme.
GObjectPtr<GdkPixbuf> applicationIcon(int pixels);

}  // namespace vonel::platform::gtk
