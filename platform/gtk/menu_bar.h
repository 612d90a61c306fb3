#pragma once

#include <gtk/gtk.h>

#include <memory>
#include <optional>
#include <vector>

#include "platform/gtk/gobject_ptr.h"
#include "platform/platform.h"

namespace vonel::platform::gtk {

// A GtkMenuBar at the top of the main window, built from the shell's menu data. The menu is
// handed over before the window exists, so it is kept until the window asks for it.
class GtkMenuBarImpl : public MenuBar {
 public:
  void setMainMenu(const std::vector<Menu>& menus, MenuEvents* target) override;

  // The window to show the menu in, with the box whose first child the bar becomes. The menu
  // arrives before the window exists, so the bar is built once both are there.
  void attach(GtkWindow* window, GtkBox* box);

  // Whether the item can be chosen (an item without a command, or a menu without a target, is
  // disabled), and choosing it.
  bool canPerform(const MenuItem& item) const;
  void perform(const MenuCommand& command);

 private:
  struct Accelerator {
    guint keyval = 0;
    GdkModifierType modifiers = GdkModifierType(0);
  };
  struct Binding {
    GtkMenuBarImpl* owner;
    MenuCommand command;
    std::optional<Accelerator> accelerator;

    void activate(GtkMenuItem*) { owner->perform(command); }
  };

  void build();
  // Menu shortcuts come before the web view and before GTK's own accelerator matching.
  gboolean handleKeyPress(GtkWidget* window, GdkEventKey* event);
  static std::optional<Accelerator> acceleratorFor(const Shortcut& shortcut);
  GtkWidget* buildMenu(const Menu& menu, GtkWindow* window);
  GtkWidget* buildItem(const MenuItem& item);

  std::vector<Menu> menus_;
  MenuEvents* target_ = nullptr;
  GtkWindow* window_ = nullptr;  // the application owns it; it outlives the bar it holds
  GtkBox* box_ = nullptr;
  GObjectPtr<GtkAccelGroup> accelGroup_;
  std::vector<std::unique_ptr<Binding>> bindings_;
};

}  // namespace vonel::platform::gtk
