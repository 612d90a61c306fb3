// The desktop's GTK theme: whether the user chose one, and its colours.
#pragma once

#include <gtk/gtk.h>

namespace vonel::platform::gtk {

// Whether the user chose a GTK theme (GTK_THEME, or a theme name or dark preference in the
// settings other than GTK's default Adwaita): then the window and the banner follow it;
// otherwise they keep Vonel's own dark look. Decided once, before Vonel asks for the dark
// variant itself.
bool followsDesktopTheme();

struct ThemeColours {
  GdkRGBA background;
  GdkRGBA foreground;
};

// The theme's window background and text colours, as `widget` sees them.
ThemeColours themeColours(GtkWidget* widget);

}  // namespace vonel::platform::gtk
