// Raising the main window with the user's own time or activation token, never with time 0, so
// a window manager that prevents focus stealing sees the click behind the request.
#pragma once

#include <gtk/gtk.h>

#include <optional>
#include <string>

#include "platform/platform.h"

namespace vonel::platform::gtk {

// Takes the launcher's Wayland activation token (XDG_ACTIVATION_TOKEN) out of the environment,
// so the programs Vonel starts do not inherit it; call once, before any thread starts.
void takeLaunchToken();
// That token, for the running instance when this is a second launch; empty when none.
const std::string& launchToken();

// What a second launch sends along with its request to the running instance.
struct RemoteLaunch {
  std::string activationToken;  // its launcher's Wayland activation token
  std::string startupId;        // its X11 startup id
};

// What a second launch brought along: the launcher's token for this display, if any.
UserActivation secondLaunchActivation(const RemoteLaunch& launch);

// Shows `window` and asks for it to be raised and focused for `activation`, the user's action
// behind the request; without one, for the launch or the user's last input.
void presentWithUserTime(GtkWindow* window, const std::optional<UserActivation>& activation);

}  // namespace vonel::platform::gtk
