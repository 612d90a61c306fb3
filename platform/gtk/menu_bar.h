#pragma once

#include "platform/platform.h"

namespace vonel::platform::gtk {

class GtkMenuBarImpl : public MenuBar {
 public:
  void setMainMenu(const std::vector<Menu>& menus, std::optional<size_t> windowsMenuIndex,
                   MenuEvents* target) override;
};

}  // namespace vonel::platform::gtk
