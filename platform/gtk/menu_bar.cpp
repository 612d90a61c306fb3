#include "platform/gtk/menu_bar.h"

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

}  // namespace

void GtkMenuBarImpl::setMainMenu(const std::vector<Menu>& menus,
                                 std::optional<size_t> windowsMenuIndex, MenuEvents* target) {
  menus_ = menus;
  windowsMenuIndex_ = windowsMenuIndex;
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

void GtkMenuBarImpl::perform(const MenuItem& item) {
  if (canPerform(item)) target_->performMenuCommand(item);
}

// Command = Ctrl, Option = Alt, Shift = Shift; an upper-case letter adds Shift.
std::optional<GtkMenuBarImpl::Shortcut> GtkMenuBarImpl::shortcutFor(const MenuItem& item) {
  if (item.keyEquivalent.empty()) return std::nullopt;
  const gunichar character = g_utf8_get_char_validated(item.keyEquivalent.c_str(), -1);
  if (character == static_cast<gunichar>(-1) || character == static_cast<gunichar>(-2))
    return std::nullopt;
  unsigned modifiers = 0;
  const uint32_t mask = item.keyEquivalentModifierMask;
  if (mask & modifiers::kCommand) modifiers |= GDK_CONTROL_MASK;
  if (mask & modifiers::kOption) modifiers |= GDK_MOD1_MASK;
  if (mask & modifiers::kShift) modifiers |= GDK_SHIFT_MASK;
  gunichar key = character;
  if (g_unichar_isupper(character)) {
    modifiers |= GDK_SHIFT_MASK;
    key = g_unichar_tolower(character);
  }
  const Shortcut shortcut{gdk_unicode_to_keyval(key), GdkModifierType(modifiers)};
  if (!gtk_accelerator_valid(shortcut.keyval, shortcut.modifiers)) return std::nullopt;
  return shortcut;
}

bool GtkMenuBarImpl::handleKeyPress(const GdkEventKey* event) {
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
    if (!binding->shortcut || binding->shortcut->modifiers != modifiers) continue;
    if (binding->shortcut->keyval != keyval && binding->shortcut->keyval != unmodified) continue;
    perform(binding->item);
    return true;
  }
  return false;
}

void GtkMenuBarImpl::build() {
  GtkWindow* window = window_;
  GtkBox* box = box_;
  accelGroup_ = GObjectPtr<GtkAccelGroup>::adopt(gtk_accel_group_new());
  gtk_window_add_accel_group(window, accelGroup_.get());
  g_signal_connect(window, "key-press-event",
                   G_CALLBACK(+[](GtkWidget*, GdkEventKey* event, gpointer self) -> gboolean {
                     return static_cast<GtkMenuBarImpl*>(self)->handleKeyPress(event);
                   }),
                   this);

  GtkWidget* bar = gtk_menu_bar_new();
  for (size_t i = 0; i < menus_.size(); ++i) {
    const Menu& menu = menus_[i];
    // The application menu has no title of its own; the bar shows the application's name.
    const gchar* appName = g_get_application_name();
    const std::string title = menu.title.empty() && appName ? appName : menu.title;
    // Alt and the access key open the menu, also while the page has the keyboard.
    GtkWidget* top = gtk_menu_item_new_with_mnemonic(mnemonicLabel(title, menu.accessKey).c_str());
    gtk_menu_item_set_submenu(GTK_MENU_ITEM(top), buildMenu(menu, windowsMenuIndex_ == i, window));
    gtk_menu_shell_append(GTK_MENU_SHELL(bar), top);
  }
  gtk_box_pack_start(box, bar, FALSE, FALSE, 0);
  gtk_widget_show_all(bar);
}

GtkWidget* GtkMenuBarImpl::buildMenu(const Menu& menu, bool isWindowsMenu, GtkWindow* window) {
  GtkWidget* submenu = gtk_menu_new();
  gtk_menu_set_accel_group(GTK_MENU(submenu), accelGroup_.get());
  for (const MenuItem& item : menu.items)
    gtk_menu_shell_append(GTK_MENU_SHELL(submenu), buildItem(item));
  if (isWindowsMenu) appendWindowList(GTK_MENU_SHELL(submenu), window);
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
  const auto shortcut = shortcutFor(item);
  bindings_.push_back(std::make_unique<Binding>(Binding{this, item, shortcut}));
  g_signal_connect(widget, "activate", G_CALLBACK(+[](GtkMenuItem*, gpointer data) {
                     auto* binding = static_cast<Binding*>(data);
                     binding->owner->perform(binding->item);
                   }),
                   bindings_.back().get());
  // The accelerator group shows the shortcut in the menu; the window's key handler fires it.
  if (shortcut)
    gtk_widget_add_accelerator(widget, "activate", accelGroup_.get(), shortcut->keyval,
                               shortcut->modifiers, GTK_ACCEL_VISIBLE);
  return widget;
}

}  // namespace vonel::platform::gtk
