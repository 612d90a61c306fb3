// State that the GTK implementations share: the application and its main window.
#pragma once

#include <gtk/gtk.h>

#include <functional>

#include "platform/platform.h"

namespace vonel::platform::gtk {

struct GtkContext {
  GtkApplication* application = nullptr;
  GtkWindow* mainWindow = nullptr;
  GtkBox* mainBox = nullptr;  // the menu bar goes first, the web view fills the rest
  // The main window's web view: the menu's editing commands act on it.
  WebView* contentView = nullptr;
  // Set by the menu bar so it can attach itself once the main window exists.
  std::function<void(GtkWindow*, GtkBox*)> attachMenuBar;
  // The modal alert being shown, if any: it runs its own loop, which a quit must end first.
  GtkDialog* modalDialog = nullptr;
};

GtkContext& gtkContext();

}  // namespace vonel::platform::gtk
