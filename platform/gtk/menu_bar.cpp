#include "platform/gtk/menu_bar.h"

#include <algorithm>
#include <variant>

#include "platform/gtk/c_callback.h"

namespace vonel::platform::gtk {

namespace {

// ---------------------------------------------------------------------------------------------
// The Window menu's list of open windows: here only the main window.

std::string windowLabel(GtkWindow* window) {
  const gchar* title = gtk_window_get_title(window);
  if (title && *title) return title;
  const gchar* name = g_get_application_name();
  return name ? name : "";
}

void onWindowItemActivate(GtkMenuItem* item, gpointer window);

void syncWindowItem(GtkWidget* item, GtkWindow* window) {
  gtk_menu_item_set_label(GTK_MENU_ITEM(item), windowLabel(window).c_str());
  // Changing the check state activates the item; that must not present the window again.
  g_signal_handlers_block_by_func(item, reinterpret_cast<gpointer>(onWindowItemActivate), window);
  gtk_check_menu_item_set_active(GTK_CHECK_MENU_ITEM(item), gtk_window_is_active(window));
  g_signal_handlers_unblock_by_func(item, reinterpret_cast<gpointer>(onWindowItemActivate), window);
}

void onWindowChanged(GtkWindow* window, GParamSpec*, gpointer item) {
  syncWindowItem(GTK_WIDGET(item), window);
}

void onWindowItemActivate(GtkMenuItem* item, gpointer window) {
  gtk_window_present(GTK_WINDOW(window));
  // Choosing the entry toggled its check mark; the mark follows the window, not the click.
  syncWindowItem(GTK_WIDGET(item), GTK_WINDOW(window));
}

void appendWindowList(GtkMenuShell* menu, GtkWindow* window) {
  gtk_menu_shell_append(menu, gtk_separator_menu_item_new());
  GtkWidget* item = gtk_check_menu_item_new_with_label("");
  gtk_check_menu_item_set_draw_as_radio(GTK_CHECK_MENU_ITEM(item), TRUE);
  // The window owns its menu bar, so it outlives this item.
  g_signal_connect(item, "activate", G_CALLBACK(onWindowItemActivate), window);
  g_signal_connect_object(window, "notify::title", G_CALLBACK(onWindowChanged), item,
                          GConnectFlags(0));
  g_signal_connect_object(window, "notify::is-active", G_CALLBACK(onWindowChanged), item,
                          GConnectFlags(0));
  syncWindowItem(item, window);
  gtk_menu_shell_append(menu, item);
}

// A top-level title with its access key in the usual Linux form: the letter underlined where
// the title has it ("V_onel"), else after the title in brackets ("编辑(_E)").
std::string mnemonicLabel(const std::string& title, char accessKey) {
  std::string label;
  for (const char c : title) {
    if (c == '_') label += '_';  // a literal underscore
    label += c;
  }
  if (accessKey == 0) return label;
  const char lower = g_ascii_tolower(accessKey);
  for (size_t i = 0; i < label.size(); ++i)
    if (g_ascii_tolower(label[i]) == lower) return label.insert(i, 1, '_');
  return label + "(_" + g_ascii_toupper(accessKey) + ")";
}

// The Window menu is the one holding the window commands.
bool isWindowsMenu(const Menu& menu) {
  return std::any_of(menu.items.begin(), menu.items.end(), [](const MenuItem& item) {
    return item.command && std::holds_alternative<WindowCommand>(*item.command);
  });
}

}  // namespace

void GtkMenuBarImpl::setMainMenu(const std::vector<Menu>& menus, MenuEvents* target) {
  menus_ = menus;
  target_ = target;
  if (window_ && box_) build();
}

void GtkMenuBarImpl::attach(GtkWindow* window, GtkBox* box) {
  window_ = window;
  box_ = box;
  if (!menus_.empty()) build();
}

bool GtkMenuBarImpl::canPerform(const MenuItem& item) const {
  return target_ && !item.isSeparator();
}

void GtkMenuBarImpl::perform(const MenuCommand& command) {
  if (target_) target_->performMenuCommand(command);
}

// Command = Ctrl, Option = Alt, Shift = Shift; an upper-case letter adds Shift.
std::optional<GtkMenuBarImpl::Accelerator> GtkMenuBarImpl::acceleratorFor(
    const Shortcut& shortcut) {
  const gunichar character = g_utf8_get_char_validated(shortcut.key.c_str(), -1);
  if (character == static_cast<gunichar>(-1) || character == static_cast<gunichar>(-2))
    return std::nullopt;
  unsigned modifiers = 0;
  if (shortcut.modifiers.command) modifiers |= GDK_CONTROL_MASK;
  if (shortcut.modifiers.option) modifiers |= GDK_MOD1_MASK;
  if (shortcut.modifiers.shift) modifiers |= GDK_SHIFT_MASK;
  gunichar key = character;
  if (g_unichar_isupper(character)) {
    modifiers |= GDK_SHIFT_MASK;
    key = g_unichar_tolower(character);
  }
  const Accelerator accelerator{gdk_unicode_to_keyval(key), GdkModifierType(modifiers)};
  if (!gtk_accelerator_valid(accelerator.keyval, accelerator.modifiers)) return std::nullopt;
  return accelerator;
}

gboolean GtkMenuBarImpl::handleKeyPress(GtkWidget*, GdkEventKey* event) {
  const unsigned modifiers = event->state & gtk_accelerator_get_default_mod_mask();
  const guint keyval = gdk_keyval_to_lower(event->keyval);
  // Shift+digit arrives as the shifted symbol ("!" for Ctrl+Shift+1); the key's own symbol
  // without modifiers is what the shortcut names.
  guint unmodified = 0;
  gdk_keymap_translate_keyboard_state(
      gdk_keymap_get_for_display(gdk_window_get_display(event->window)), event->hardware_keycode,
      GdkModifierType(0), event->group, &unmodified, nullptr, nullptr, nullptr);
  unmodified = gdk_keyval_to_lower(unmodified);
  for (const auto& binding : bindings_) {
    const auto& accelerator = binding->accelerator;
    if (!accelerator || accelerator->modifiers != modifiers) continue;
    if (accelerator->keyval != keyval && accelerator->keyval != unmodified) continue;
    perform(binding->command);
    return TRUE;
  }
  return FALSE;
}

void GtkMenuBarImpl::build() {
  GtkWindow* window = window_;
  GtkBox* box = box_;
  accelGroup_ = GObjectPtr<GtkAccelGroup>::adopt(gtk_accel_group_new());
  gtk_window_add_accel_group(window, accelGroup_.get());
  connectBorrowed<&GtkMenuBarImpl::handleKeyPress>(window, "key-press-event", *this);

  GtkWidget* bar = gtk_menu_bar_new();
  for (size_t i = 0; i < menus_.size(); ++i) {
    const Menu& menu = menus_[i];
    // The application menu has no title of its own; the bar shows the application's name.
    const gchar* appName = g_get_application_name();
    const std::string title = menu.title.empty() && appName ? appName : menu.title;
    // Alt and the access key open the menu, also while the page has the keyboard.
    GtkWidget* top = gtk_menu_item_new_with_mnemonic(mnemonicLabel(title, menu.accessKey).c_str());
    gtk_menu_item_set_submenu(GTK_MENU_ITEM(top), buildMenu(menu, window));
    gtk_menu_shell_append(GTK_MENU_SHELL(bar), top);
  }
  gtk_box_pack_start(box, bar, FALSE, FALSE, 0);
  gtk_widget_show_all(bar);
}

GtkWidget* GtkMenuBarImpl::buildMenu(const Menu& menu, GtkWindow* window) {
  GtkWidget* submenu = gtk_menu_new();
  gtk_menu_set_accel_group(GTK_MENU(submenu), accelGroup_.get());
  for (const MenuItem& item : menu.items)
    gtk_menu_shell_append(GTK_MENU_SHELL(submenu), buildItem(item));
  if (isWindowsMenu(menu)) appendWindowList(GTK_MENU_SHELL(submenu), window);
  // A menu pops up with its visible items only.
  gtk_widget_show_all(submenu);
  return submenu;
}

GtkWidget* GtkMenuBarImpl::buildItem(const MenuItem& item) {
  if (item.isSeparator()) return gtk_separator_menu_item_new();
  GtkWidget* widget = gtk_menu_item_new_with_label(item.title.c_str());
  if (!canPerform(item)) {
    gtk_widget_set_sensitive(widget, FALSE);
    return widget;
  }
  const auto accelerator = item.shortcut ? acceleratorFor(*item.shortcut) : std::nullopt;
  bindings_.push_back(std::make_unique<Binding>(Binding{this, *item.command, accelerator}));
  connectBorrowed<&Binding::activate>(widget, "activate", *bindings_.back());
  // The accelerator group shows the shortcut in the menu; the window's key handler fires it.
  if (accelerator)
    gtk_widget_add_accelerator(widget, "activate", accelGroup_.get(), accelerator->keyval,
                               accelerator->modifiers, GTK_ACCEL_VISIBLE);
  return widget;
}

}  // namespace vonel::platform::gtk
