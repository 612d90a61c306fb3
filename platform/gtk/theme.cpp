#include "platform/gtk/theme.h"

#include <cstring>

#include "platform/gtk/gobject_ptr.h"

namespace vonel::platform::gtk {

namespace {

// GTK's own theme when nothing else is set; desktops that report a theme also report this name
// when the user never picked one.
constexpr const char* kDefaultThemeName = "Adwaita";

bool userChoseTheme() {
  if (const gchar* theme = g_getenv("GTK_THEME"); theme && *theme) return true;
  GtkSettings* settings = gtk_settings_get_default();
  if (!settings) return false;
  gchar* name = nullptr;
  gboolean preferDark = FALSE;
  g_object_get(settings, "gtk-theme-name", &name, "gtk-application-prefer-dark-theme", &preferDark,
               nullptr);
  const GCharPtr owned(name);
  return preferDark || (name && *name && std::strcmp(name, kDefaultThemeName) != 0);
}

}  // namespace

bool followsDesktopTheme() {
  static const bool follows = userChoseTheme();
  return follows;
}

ThemeColours themeColours(GtkWidget* widget) {
  GtkStyleContext* context = gtk_widget_get_style_context(widget);
  ThemeColours colours{};
  // Themes name their base colours; a theme without the names still styles the widget.
  if (!gtk_style_context_lookup_color(context, "theme_bg_color", &colours.background)) {
    GdkRGBA* background = nullptr;
    gtk_style_context_get(context, gtk_style_context_get_state(context),
                          GTK_STYLE_PROPERTY_BACKGROUND_COLOR, &background, nullptr);
    colours.background = background ? *background : GdkRGBA{1, 1, 1, 1};
    if (background) gdk_rgba_free(background);
  }
  if (!gtk_style_context_lookup_color(context, "theme_fg_color", &colours.foreground))
    gtk_style_context_get_color(context, gtk_style_context_get_state(context), &colours.foreground);
  return colours;
}

}  // namespace vonel::platform::gtk
