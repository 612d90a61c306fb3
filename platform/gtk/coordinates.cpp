/*
 * Both conversions mirror y about the same line, looked up afresh on each call, and subtract the
 * height because the rectangle's origin moves between its top and bottom edges.
 */
#include "platform/gtk/coordinates.h"

#include <cmath>

namespace vonel::platform::gtk {

int flipLine() {
  GdkDisplay* display = gdk_display_get_default();
  if (!display) return 0;
  GdkMonitor* primary = gdk_display_get_primary_monitor(display);
  // GDK may name no primary monitor; the first one then stands in.
  if (!primary && gdk_display_get_n_monitors(display) > 0)
    primary = gdk_display_get_monitor(display, 0);
  if (!primary) return 0;
  GdkRectangle geometry;
  gdk_monitor_get_geometry(primary, &geometry);
  return geometry.y + geometry.height;
}

Rect fromGdk(const GdkRectangle& rect) {
  return {static_cast<double>(rect.x), static_cast<double>(flipLine() - rect.y - rect.height),
          static_cast<double>(rect.width), static_cast<double>(rect.height)};
}

GdkRectangle toGdk(const Rect& rect) {
  GdkRectangle out;
  out.x = static_cast<int>(std::lround(rect.x));
  out.width = static_cast<int>(std::lround(rect.width));
  out.height = static_cast<int>(std::lround(rect.height));
  // With the line at 1080, y 100 and height 200 give 780.
  out.y = static_cast<int>(std::lround(flipLine() - rect.y - rect.height));
  return out;
}

}  // namespace vonel::platform::gtk
