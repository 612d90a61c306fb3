// Placeholder until the main menu is built.
#include "platform/gtk/menu_bar.h"

namespace vonel::platform::gtk {
void GtkMenuBarImpl::setMainMenu(const std::vector<Menu>&, std::optional<size_t>, MenuEvents*) {}
}  // namespace vonel::platform::gtk
