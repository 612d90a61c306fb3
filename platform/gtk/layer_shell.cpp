/*
 * Turns the banner window into a Wayland layer surface and places it. The query says whether that
 * route applies, the set-up call converts the window, and the anchoring call then chooses monitor
 * and margins. Without the layer-shell library the query returns false and the other two do
 * nothing.
 */
#include "platform/gtk/layer_shell.h"

#include <algorithm>

#include "platform/gtk/gdk_backends.h"
#ifdef VONEL_HAVE_GTK_LAYER_SHELL
#include <gtk-layer-shell/gtk-layer-shell.h>
#endif

namespace vonel::platform::gtk {

namespace {
constexpr const char* kLayerNamespace = "vonel-banner";
}  // namespace

bool bannerUsesLayerShell() {
#if defined(VONEL_HAVE_GTK_LAYER_SHELL) && defined(GDK_WINDOWING_WAYLAND)
  GdkDisplay* display = gdk_display_get_default();
  return display && GDK_IS_WAYLAND_DISPLAY(display) && gtk_layer_is_supported();
#else
  return false;
#endif
}

void makeBannerLayerSurface(GtkWindow* window) {
#ifdef VONEL_HAVE_GTK_LAYER_SHELL
  gtk_layer_init_for_window(window);
  gtk_layer_set_namespace(window, kLayerNamespace);
  gtk_layer_set_layer(window, GTK_LAYER_SHELL_LAYER_OVERLAY);
  gtk_layer_set_keyboard_mode(window, GTK_LAYER_SHELL_KEYBOARD_MODE_NONE);
  gtk_layer_set_anchor(window, GTK_LAYER_SHELL_EDGE_TOP, TRUE);
  gtk_layer_set_anchor(window, GTK_LAYER_SHELL_EDGE_RIGHT, TRUE);
#else
  (void)window;
  (void)kLayerNamespace;
#endif
}

void anchorBannerLayerSurface(GtkWindow* window, const GdkRectangle& area) {
#ifdef VONEL_HAVE_GTK_LAYER_SHELL
  GdkDisplay* display = gtk_widget_get_display(GTK_WIDGET(window));
  // The right edge is exclusive: an area at x 0, 1920 wide, ends at pixel 1919, and 1920 could
  // already belong to the next monitor.
  GdkMonitor* monitor = gdk_display_get_monitor_at_point(display, area.x + area.width - 1, area.y);
  if (!monitor) return;
  GdkRectangle bounds;
  gdk_monitor_get_geometry(monitor, &bounds);
  gtk_layer_set_monitor(window, monitor);
  // The compositor keeps the surface clear of panels that reserve an edge.
  gtk_layer_set_margin(window, GTK_LAYER_SHELL_EDGE_TOP, std::max(0, area.y - bounds.y));
  // For a monitor 1920 wide at x 0 and an area 1900 wide at x 0 the margin is 20; an area reaching
  // past the edge gives 0.
  gtk_layer_set_margin(window, GTK_LAYER_SHELL_EDGE_RIGHT,
                       std::max(0, bounds.x + bounds.width - area.x - area.width));
#else
  (void)window;
  (void)area;
#endif
}

}  // namespace vonel::platform::gtk
