#include "platform/gtk/app_icon.h"

#include <gtk/gtk.h>

#include <algorithm>
#include <array>
#include <vector>

namespace vonel::platform::gtk {

namespace {

// The raster sizes installed beside the SVG, smallest first.
constexpr std::array<int, 3> kRasterSizes{48, 128, 256};
// The size most services draw a notification's icon at (xfce4-notifyd, notification-daemon);
// dunst draws an icon file at the file's own size, so a larger one filled most of its bubble.
constexpr int kNotificationIconPixels = 48;

std::string& iconRoot() {
  static std::string root;
  return root;
}

std::string rasterInTheme(int size) {
  const std::string side = std::to_string(size);
  return "hicolor/" + side + "x" + side + "/apps/" + kApplicationIconName + ".png";
}

// The smallest installed size that is not smaller than asked, else the largest.
std::string rasterIconPath(int pixels) {
  int chosen = kRasterSizes.back();
  for (int size : kRasterSizes) {
    if (size >= pixels) {
      chosen = size;
      break;
    }
  }
  return iconRoot() + "/" + rasterInTheme(chosen);
}

bool isFile(const std::string& path) {
  return g_file_test(path.c_str(), G_FILE_TEST_IS_REGULAR);
}

// The installed raster file of `pixels` (or the nearest size) under the desktop's icon search
// path, $XDG_DATA_HOME then $XDG_DATA_DIRS; empty when there is none.
std::string rasterInStandardIconPath(int pixels) {
  std::vector<std::string> roots{std::string(g_get_user_data_dir()) + "/icons"};
  for (const gchar* const* dir = g_get_system_data_dirs(); *dir; ++dir)
    roots.push_back(std::string(*dir) + "/icons");
  std::vector<int> sizes(kRasterSizes.begin(), kRasterSizes.end());
  std::stable_sort(sizes.begin(), sizes.end(), [pixels](int a, int b) {
    return (a < pixels) < (b < pixels);  // not smaller than asked first, else the largest
  });
  for (const auto& root : roots)
    for (int size : sizes)
      if (const std::string path = root + "/" + rasterInTheme(size); isFile(path)) return path;
  return {};
}

void setDefaultWindowIcon() {
  // From the raster files: loading the SVG for it would cost some 6 MiB of resident memory.
  std::vector<GObjectPtr<GdkPixbuf>> icons;
  for (int size : kRasterSizes)
    if (GdkPixbuf* icon = gdk_pixbuf_new_from_file(rasterIconPath(size).c_str(), nullptr))
      icons.push_back(GObjectPtr<GdkPixbuf>::adopt(icon));
  if (!icons.empty()) {
    GListPtr list;
    for (const auto& icon : icons) list.reset(g_list_append(list.release(), icon.get()));
    gtk_window_set_default_icon_list(list.get());
    return;
  }
  gtk_window_set_default_icon_name(kApplicationIconName);
}

}  // namespace

void installApplicationIcon(const std::string& bundlePath) {
  iconRoot() = bundlePath + "/share/icons";
  // A prefix outside the usual data directories still resolves the icon by name.
  if (GtkIconTheme* theme = gtk_icon_theme_get_default())
    gtk_icon_theme_prepend_search_path(theme, iconRoot().c_str());
  setDefaultWindowIcon();
}

GObjectPtr<GdkPixbuf> applicationIcon(int pixels) {
  if (!iconRoot().empty()) {
    auto fromFile = GObjectPtr<GdkPixbuf>::adopt(
        gdk_pixbuf_new_from_file_at_size(rasterIconPath(pixels).c_str(), pixels, pixels, nullptr));
    if (fromFile) return fromFile;
  }
  GtkIconTheme* theme = gtk_icon_theme_get_default();
  if (!theme) return {};
  return GObjectPtr<GdkPixbuf>::adopt(gtk_icon_theme_load_icon(
      theme, kApplicationIconName, pixels, GTK_ICON_LOOKUP_FORCE_SIZE, nullptr));
}

const std::string& notificationIcon() {
  static const std::string icon = [] {
    const std::string raster = rasterIconPath(kNotificationIconPixels);
    if (!iconRoot().empty() && isFile(raster)) return raster;
    if (std::string found = rasterInStandardIconPath(kNotificationIconPixels); !found.empty())
      return found;
    return std::string(kApplicationIconName);
  }();
  return icon;
}

}  // namespace vonel::platform::gtk
