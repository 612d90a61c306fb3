#include "platform/gtk/theme.h"

#include <cstring>
#include <string>
#include <vector>

#include "platform/gtk/gobject_ptr.h"
#include "platform/gtk/own_environment.h"

namespace vonel::platform::gtk {

namespace {

// GTK's own theme when nothing else is set; desktops that report a theme also report this name
// when the user never picked one.
constexpr const char* kDefaultThemeName = "Adwaita";
constexpr const char* kThemeVariable = "GTK_THEME";
constexpr const char* kDefaultDarkTheme = "Adwaita:dark";
constexpr const char* kThemeNameSetting = "gtk-theme-name";
constexpr const char* kPreferDarkSetting = "gtk-application-prefer-dark-theme";
constexpr const char* kSettingsGroup = "Settings";

// The user's own GTK_THEME, whatever Vonel sets for itself later.
const std::string& usersThemeVariable() {
  static const std::string value = [] {
    const gchar* theme = g_getenv(kThemeVariable);
    return std::string(theme && !setHere(kThemeVariable) ? theme : "");
  }();
  return value;
}

bool isChosenTheme(const gchar* name, bool preferDark) {
  return preferDark || (name && *name && std::strcmp(name, kDefaultThemeName) != 0);
}

bool userChoseTheme() {
  if (!usersThemeVariable().empty()) return true;
  GtkSettings* settings = gtk_settings_get_default();
  if (!settings) return false;
  gchar* name = nullptr;
  gboolean preferDark = FALSE;
  g_object_get(settings, kThemeNameSetting, &name, kPreferDarkSetting, &preferDark, nullptr);
  const GCharPtr owned(name);
  return isChosenTheme(name, preferDark);
}

// The settings files GTK 3 reads: its data and configuration folders, the desktop's
// configuration folders and the user's.
std::vector<std::string> settingsFiles() {
  std::vector<std::string> files{"/usr/share/gtk-3.0/settings.ini", "/etc/gtk-3.0/settings.ini"};
  for (const gchar* const* dir = g_get_system_config_dirs(); dir && *dir; ++dir)
    files.push_back(std::string(*dir) + "/gtk-3.0/settings.ini");
  files.push_back(std::string(g_get_user_config_dir()) + "/gtk-3.0/settings.ini");
  return files;
}

bool settingsFileChoosesTheme(const std::string& path) {
  const GKeyFilePtr file(g_key_file_new());
  if (!g_key_file_load_from_file(file.get(), path.c_str(), G_KEY_FILE_NONE, nullptr)) return false;
  const GCharPtr name(
      g_key_file_get_string(file.get(), kSettingsGroup, kThemeNameSetting, nullptr));
  const bool preferDark =
      g_key_file_get_boolean(file.get(), kSettingsGroup, kPreferDarkSetting, nullptr);
  return isChosenTheme(name.get(), preferDark);
}

// What the desktop reports (XSettings on X11), read from GDK before GTK's settings exist.
bool desktopChoosesTheme(GdkScreen* screen) {
  GValue name = G_VALUE_INIT;
  g_value_init(&name, G_TYPE_STRING);
  const bool reported = gdk_screen_get_setting(screen, kThemeNameSetting, &name);
  const bool chosen = reported && isChosenTheme(g_value_get_string(&name), false);
  g_value_unset(&name);
  return chosen;
}

// The same places GTK's settings read, looked at before GTK makes them.
bool themeChosenBeforeSettings(GdkScreen* screen) {
  if (!usersThemeVariable().empty() || desktopChoosesTheme(screen)) return true;
  for (const std::string& path : settingsFiles())
    if (settingsFileChoosesTheme(path)) return true;
  return false;
}

}  // namespace

void loadFirstTheme() {
  GdkScreen* screen = gdk_screen_get_default();
  if (!screen) return;
  const bool darkFirst =
      !themeChosenBeforeSettings(screen) && setUnlessSet(kThemeVariable, kDefaultDarkTheme);
  GtkSettings* settings = gtk_settings_get_default();
  if (darkFirst && followsDesktopTheme()) {
    // A choice the places above did not show: GTK loads the user's theme after all.
    takeBack(kThemeVariable);
    g_object_notify(G_OBJECT(settings), kThemeNameSetting);
  }
}

bool darkVariantLoadedFirst() {
  return setHere(kThemeVariable);
}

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
