// The banner on a native Wayland desktop. Wayland lets no client place its own windows; where
// the compositor offers the layer-shell protocol the banner becomes a layer surface anchored to
// the top-right corner of its monitor. Under X11 and XWayland, and where the protocol is missing,
// none of this applies and the banner places itself.
#pragma once

#include <gtk/gtk.h>

namespace vonel::platform::gtk {

// True on a Wayland display whose compositor offers the layer-shell protocol.
bool bannerUsesLayerShell();

// Before the window is realised: makes it an overlay layer surface that takes no keyboard input.
void makeBannerLayerSurface(GtkWindow* window);

// Anchors it to the top-right corner of the monitor that holds `area` (GDK coordinates), with
// the margins that `area` keeps from that corner.
void anchorBannerLayerSurface(GtkWindow* window, const GdkRectangle& area);

}  // namespace vonel::platform::gtk
