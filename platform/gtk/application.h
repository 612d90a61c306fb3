// The GtkApplication that carries a launcher's activation token from a second launch of the
// program to the running instance.
#pragma once

#include <gtk/gtk.h>

#include "platform/gtk/activation.h"
#include "platform/gtk/gobject_ptr.h"

namespace vonel::platform::gtk {

GObjectPtr<GtkApplication> newApplication(const char* applicationId, GApplicationFlags flags);

// The second launch whose request `application` (one newApplication made) is handling: set
// while its "activate" runs, empty otherwise.
RemoteLaunch remoteLaunchOf(GApplication* application);

}  // namespace vonel::platform::gtk
