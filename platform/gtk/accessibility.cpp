#include "platform/gtk/accessibility.h"

#include <gtk/gtk.h>

namespace vonel::platform::gtk {

namespace {

const gchar* applicationName(AtkObject*) {
  return g_get_application_name();
}

}  // namespace

void nameAccessibleApplication() {
  AtkObject* root = atk_get_root();
  if (!root) return;
  // GTK's accessible root answers with the program name ("vonel", which also names the window's
  // instance and WebKit's directories) and ignores a name set on it; screen readers and
  // accessibility trees list the application by that answer, so the root's class answers with
  // the application's name instead.
  ATK_OBJECT_GET_CLASS(root)->get_name = &applicationName;
}

}  // namespace vonel::platform::gtk
