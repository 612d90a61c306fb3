/*
 * Turns GDK's monitors into the shell's screens, each with its model name, full geometry and work
 * area, the last two passed through fromGdk. Without a default display there is no main screen and
 * the list is empty.
 */
#include "platform/gtk/screens.h"

#include "platform/gtk/coordinates.h"

namespace vonel::platform::gtk {

Screen screenFromMonitor(GdkMonitor* monitor) {
  GdkRectangle geometry;
  GdkRectangle workarea;
  gdk_monitor_get_geometry(monitor, &geometry);
  gdk_monitor_get_workarea(monitor, &workarea);
  const char* model = gdk_monitor_get_model(monitor);
  // GDK returns null for a monitor whose model is unknown.
  return {model ? model : "", fromGdk(geometry), fromGdk(workarea)};
}

std::optional<Screen> GdkScreens::mainScreen() {
  GdkDisplay* display = gdk_display_get_default();
  if (!display) return std::nullopt;
  GdkMonitor* monitor = gdk_display_get_primary_monitor(display);
  // GDK may report no primary monitor even with monitors attached.
  if (!monitor && gdk_display_get_n_monitors(display) > 0)
    monitor = gdk_display_get_monitor(display, 0);
  if (!monitor) return std::nullopt;
  return screenFromMonitor(monitor);
}

std::vector<Screen> GdkScreens::screens() {
  std::vector<Screen> all;
  GdkDisplay* display = gdk_display_get_default();
  if (!display) return all;
  for (int i = 0; i < gdk_display_get_n_monitors(display); ++i)
    all.push_back(screenFromMonitor(gdk_display_get_monitor(display, i)));
  return all;
}

}  // namespace vonel::platform::gtk
