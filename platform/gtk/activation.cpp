#include "platform/gtk/activation.h"

#include <cstdlib>
#include <cstring>
#include <optional>
#include <utility>

#include "platform/gtk/gdk_backends.h"

namespace vonel::platform::gtk {

namespace {

constexpr const char* kStartupTimeMarker = "_TIME";
constexpr const char* kActivationTokenVariable = "XDG_ACTIVATION_TOKEN";

std::string& launchTokenStore() {
  static std::string token;
  return token;
}

// The first launch's token is used once, by the first showing of the window.
bool& launchTokenUsed() {
  static bool used = false;
  return used;
}

bool isWaylandDisplay(GdkDisplay* display) {
#ifdef GDK_WINDOWING_WAYLAND
  return display && GDK_IS_WAYLAND_DISPLAY(display);
#else
  (void)display;
  return false;
#endif
}

// X11 startup ids end in "_TIME" and the launch's server time.
guint32 timeFromStartupId(const std::string& id) {
  const auto marker = id.rfind(kStartupTimeMarker);
  if (marker == std::string::npos) return 0;
  const char* digits = id.c_str() + marker + std::strlen(kStartupTimeMarker);
  char* end = nullptr;
  const unsigned long time = std::strtoul(digits, &end, 10);
  return end != digits ? static_cast<guint32>(time) : 0;
}

// Without a time of its own, the user's action that led here (a click on a notification, a
// second launch) happened just now: the server's "now" stands for it; 0 would be refused.
guint32 serverTimeNow(GtkWindow* window) {
#ifdef GDK_WINDOWING_X11
  GtkWidget* widget = GTK_WIDGET(window);
  if (!gtk_widget_get_realized(widget)) gtk_widget_realize(widget);
  GdkWindow* gdkWindow = gtk_widget_get_window(widget);
  if (gdkWindow && GDK_IS_X11_WINDOW(gdkWindow)) return gdk_x11_get_server_time(gdkWindow);
#endif
  (void)window;
  return GDK_CURRENT_TIME;
}

void handOverToken(GtkWindow* window, const std::string& token) {
#ifdef GDK_WINDOWING_WAYLAND
  GdkDisplay* display = gtk_widget_get_display(GTK_WIDGET(window));
  if (isWaylandDisplay(display)) {
    // The next raise activates the surface with this token.
    gdk_wayland_display_set_startup_notification_id(display, token.c_str());
    return;
  }
#endif
  gtk_window_set_startup_id(window, token.c_str());
}

guint32 lastUserTime(GtkWindow* window) {
#ifdef GDK_WINDOWING_X11
  GdkDisplay* display = gtk_widget_get_display(GTK_WIDGET(window));
  if (GDK_IS_X11_DISPLAY(display)) return gdk_x11_display_get_user_time(display);
#endif
  (void)window;
  return 0;
}

}  // namespace

void takeLaunchToken() {
  if (const gchar* token = g_getenv(kActivationTokenVariable)) launchTokenStore() = token;
  g_unsetenv(kActivationTokenVariable);
}

const std::string& launchToken() {
  return launchTokenStore();
}

UserActivation secondLaunchActivation(const RemoteLaunch& launch) {
  UserActivation activation;
  // A Wayland compositor takes only its own activation tokens; an X11 window manager, startup
  // ids.
  if (isWaylandDisplay(gdk_display_get_default())) {
    activation.token = launch.activationToken;
    if (activation.token.empty()) activation.token = launch.startupId;
    return activation;
  }
  activation.token = launch.startupId;
  if (!activation.token.empty()) return activation;
#ifdef GDK_WINDOWING_X11
  // GtkApplication stores the startup id that the second launch sent along on the display.
  GdkDisplay* display = gdk_display_get_default();
  if (display && GDK_IS_X11_DISPLAY(display))
    if (const gchar* id = gdk_x11_display_get_startup_notification_id(display))
      activation.token = id;
#endif
  return activation;
}

void presentWithUserTime(GtkWindow* window, const std::optional<UserActivation>& activation) {
  guint32 time = 0;
  if (activation) {
    // Hands a launcher's or a notification's token to the desktop (on Wayland the only way to
    // be allowed the focus) and ends a launcher's start-up feedback.
    if (!activation->token.empty()) handOverToken(window, activation->token);
    time = activation->eventTime;
    if (time == 0) time = timeFromStartupId(activation->token);
  } else {
    // Vonel's own doing (the first window at start-up): the launch's time or the user's last
    // input, as GTK keeps them; on Wayland the launcher's token, if it gave one.
    if (!std::exchange(launchTokenUsed(), true) && !launchTokenStore().empty() &&
        isWaylandDisplay(gtk_widget_get_display(GTK_WIDGET(window))))
      handOverToken(window, launchTokenStore());
    time = lastUserTime(window);
  }
  if (time == 0) time = serverTimeNow(window);
  gtk_window_present_with_time(window, time);
}

}  // namespace vonel::platform::gtk
