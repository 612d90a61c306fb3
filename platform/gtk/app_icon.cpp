#include "platform/gtk/app_icon.h"

#include <gtk/gtk.h>

namespace vonel::platform::gtk {

namespace {

std::string& iconFile() {
  static std::string path;
  return path;
}

}  // namespace

void installApplicationIcon(const std::string& bundlePath) {
  const std::string iconRoot = bundlePath + "/share/icons";
  iconFile() = iconRoot + "/hicolor/scalable/apps/" + kApplicationIconName + ".svg";
  // A prefix outside the usual data directories still resolves the icon by name.
  if (GtkIconTheme* theme = gtk_icon_theme_get_default())
    gtk_icon_theme_prepend_search_path(theme, iconRoot.c_str());
  gtk_window_set_default_icon_name(kApplicationIconName);
}

GObjectPtr<GdkPixbuf> applicationIcon(int pixels) {
  if (!iconFile().empty()) {
    auto fromFile = GObjectPtr<GdkPixbuf>::adopt(
        gdk_pixbuf_new_from_file_at_size(iconFile().c_str(), pixels, pixels, nullptr));
    if (fromFile) return fromFile;
  }
  GtkIconTheme* theme = gtk_icon_theme_get_default();
  if (!theme) return {};
  return GObjectPtr<GdkPixbuf>::adopt(gtk_icon_theme_load_icon(
      theme, kApplicationIconName, pixels, GTK_ICON_LOOKUP_FORCE_SIZE, nullptr));
}

}  // namespace vonel::platform::gtk
