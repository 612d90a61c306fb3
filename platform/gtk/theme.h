// The desktop's GTK theme: whether the user chose one, and its colours.
#pragma once

#include <gtk/gtk.h>

namespace vonel::platform::gtk {

// Makes GTK's settings, and with them the first theme GTK loads: Adwaita's dark variant when the
// user chose no theme. Asking for the dark variant once the settings exist has GTK parse the
// whole theme again, 15 to 30 ms of the start-up. Call once, with the display open and before the
// process's first thread: the variant is asked for through GTK_THEME, which programs Vonel
// starts do not inherit. It can go once the toolkit takes the dark preference before its theme.
void loadFirstTheme();

// Whether loadFirstTheme loaded the dark variant, which then needs no asking.
bool darkVariantLoadedFirst();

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
