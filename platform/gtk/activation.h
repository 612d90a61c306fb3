// Raising the main window with the user's own time or activation token, never with time 0, so
// a window manager that prevents focus stealing sees the click behind the request.
#pragma once

#include <gtk/gtk.h>

#include <functional>
#include <string>

namespace vonel::platform::gtk {

struct UserActivation {
  guint32 eventTime = 0;  // the X server time of the user's click, 0 when unknown
  std::string token;      // a startup id or activation token handed over by the desktop
};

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
// Set while the running instance handles a request of a second launch, empty otherwise.
void setRemoteLaunch(RemoteLaunch launch);

// What a second launch brought along: the launcher's token for this display, if any.
UserActivation secondLaunchActivation();

// Runs `work` with `activation` as the reason for any window it raises.
void withUserActivation(const UserActivation& activation, const std::function<void()>& work);

// Shows `window` and asks for it to be raised and focused, with the current activation, else
// the X server's current time.
void presentWithUserTime(GtkWindow* window);

}  // namespace vonel::platform::gtk
