#include "platform/gtk/desktop.h"

#include <gio/gio.h>
#include <gtk/gtk.h>

#include "platform/gtk/gobject_ptr.h"
#include "platform/gtk/own_environment.h"
#include "platform/gtk/window.h"

namespace vonel::platform::gtk {

void GioUrlOpener::openExternally(const std::string& url) {
  GError* error = nullptr;
  // The browser gets the desktop's settings, not the ones Vonel chose for itself.
  auto context = GObjectPtr<GAppLaunchContext>::adopt(g_app_launch_context_new());
  withoutOwnVariables(context.get());
  // Whether a handler took it is not looked at: the navigation stays cancelled either way.
  g_app_info_launch_default_for_uri(url.c_str(), context.get(), &error);
  GErrorPtr owned(error);
}

void GtkModalAlert::runModal(const AlertSpec& alert) {
  GtkWidget* dialog =
      gtk_message_dialog_new(windows_.mainWindow(), GTK_DIALOG_MODAL, GTK_MESSAGE_OTHER,
                             GTK_BUTTONS_NONE, "%s", alert.messageText.c_str());
  if (!alert.informativeText.empty())
    gtk_message_dialog_format_secondary_text(GTK_MESSAGE_DIALOG(dialog), "%s",
                                             alert.informativeText.c_str());
  for (size_t i = 0; i < alert.buttons.size(); ++i)
    gtk_dialog_add_button(GTK_DIALOG(dialog), alert.buttons[i].c_str(), static_cast<int>(i));
  // Return presses the first button, as in an alert of the system the shell was designed for.
  if (!alert.buttons.empty()) gtk_dialog_set_default_response(GTK_DIALOG(dialog), 0);
  openDialog_ = GTK_DIALOG(dialog);
  gtk_dialog_run(GTK_DIALOG(dialog));
  openDialog_ = nullptr;
  gtk_widget_destroy(dialog);
}

void GtkModalAlert::dismissOpenAlert() {
  if (openDialog_) gtk_dialog_response(openDialog_, GTK_RESPONSE_DELETE_EVENT);
}

}  // namespace vonel::platform::gtk
