// Conversion between the shell's screen coordinates (origin at the bottom left of the primary
// monitor, y upwards) and GDK's (origin at the top left, y downwards).
#pragma once

#include <gdk/gdk.h>

#include "platform/platform.h"

namespace vonel::platform::gtk {

// The GDK y of the primary monitor's bottom edge: the line that is y = 0 for the shell.
int flipLine();
Rect fromGdk(const GdkRectangle& rect);
GdkRectangle toGdk(const Rect& rect);

}  // namespace vonel::platform::gtk
