// Vonel's own icon: installed under PREFIX/share/icons/hicolor as PNGs of a few sizes beside the
// SVG, also found through the icon theme.
#pragma once

#include <gdk-pixbuf/gdk-pixbuf.h>

#include <string>

#include "platform/gtk/gobject_ptr.h"

namespace vonel::platform::gtk {

inline constexpr const char* kApplicationIconName = "app.vonel.Vonel";

// Once GTK is initialised: makes the prefix's icons findable by name and sets the icon that
// every window of the application shows.
void installApplicationIcon(const std::string& bundlePath);

// The icon rendered at `pixels` x `pixels`: the prefix's raster file first, then the icon theme.
GObjectPtr<GdkPixbuf> applicationIcon(int pixels);

// The icon as a notification service should get it: the absolute path of the installed raster
// file (Vonel's prefix first, then the desktop's icon search path), since many services look
// names up only in their own search path; the theme name only when no such file exists.
const std::string& notificationIcon();

}  // namespace vonel::platform::gtk
