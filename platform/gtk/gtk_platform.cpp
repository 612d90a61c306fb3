#include "platform/gtk/gtk_platform.h"

#include <glib-unix.h>
#include <gtk/gtk.h>
#include <signal.h>
#include <unistd.h>

#include <climits>
#include <string>

#include "platform/gtk/accessibility.h"
#include "platform/gtk/activation.h"
#include "platform/gtk/app_icon.h"
#include "platform/gtk/application.h"
#include "platform/gtk/banner.h"
#include "platform/gtk/c_callback.h"
#include "platform/gtk/content_sandbox.h"
#include "platform/gtk/desktop.h"
#include "platform/gtk/directory_watcher.h"
#include "platform/gtk/gobject_ptr.h"
#include "platform/gtk/http_client.h"
#include "platform/gtk/main_queue.h"
#include "platform/gtk/menu_bar.h"
#include "platform/gtk/notification_center.h"
#include "platform/gtk/process.h"
#include "platform/gtk/screens.h"
#include "platform/gtk/sound.h"
#include "platform/gtk/text_measurer.h"
#include "platform/gtk/theme.h"
#include "platform/gtk/web_settings.h"
#include "platform/gtk/window.h"
#include "platform/posix/keeper_protocol.h"
#include "platform/posix/posix_file_manager.h"
#include "platform/posix/proc_net_listeners.h"

namespace vonel::platform::gtk {

namespace {

class SystemClock : public Clock {
 public:
  std::chrono::system_clock::time_point wallNow() override {
    return std::chrono::system_clock::now();
  }
  std::chrono::steady_clock::time_point monotonicNow() override {
    return std::chrono::steady_clock::now();
  }
};

// The executable lives in PREFIX/bin, in the build tree as after installation.
std::string executableDirectory() {
  char path[PATH_MAX];
  const ssize_t n = ::readlink("/proc/self/exe", path, sizeof path - 1);
  if (n <= 0) return ".";
  std::string exe(path, static_cast<size_t>(n));
  const auto slash = exe.rfind('/');
  return slash == std::string::npos ? "." : exe.substr(0, slash);
}

std::string parentDirectory(const std::string& dir) {
  const auto slash = dir.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return dir.substr(0, slash);
}

class PrefixBundle : public Bundle {
 public:
  std::optional<std::string> resourcePath() override { return bundlePath() + "/share/vonel"; }
  std::string bundlePath() override { return parentDirectory(executableDirectory()); }
  std::string userDataDirectory() override { return g_get_user_data_dir(); }
};

// The application object is the process's default one from its creation until it is gone.
void quitRunningApplication() {
  if (GApplication* application = g_application_get_default()) g_application_quit(application);
}

class GtkApplicationLifeCycle : public Application {
 public:
  void quit() override { quitRunningApplication(); }
};

// GIO shares one session bus connection per process while someone holds it: kept for the
// application's lifetime, the application registers on it instead of connecting a second time.
// GLib ends the process when it closes (a bus that drops it for an oversized message, a bus
// restart); Vonel carries on without it.
GObjectPtr<GDBusConnection> connectSessionBus() {
  GError* error = nullptr;
  auto bus =
      GObjectPtr<GDBusConnection>::adopt(g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error));
  GErrorPtr owned(error);
  if (bus) g_dbus_connection_set_exit_on_close(bus.get(), FALSE);
  return bus;
}

// What changes the environment comes before the platform's first thread (setenv is not safe while
// another thread may read the environment), and so does GTK's start, which the theme needs.
void prepareProcess() {
  takeLaunchToken();
  prepareWebRendering();
  g_set_prgname("vonel");
  // WM_CLASS "vonel", "Vonel": the class is the desktop entry's StartupWMClass.
  gdk_set_program_class("Vonel");
  g_set_application_name("Vonel");
  // Wayland lets no client place its own windows; under XWayland the banner keeps its corner.
  gdk_set_allowed_backends("x11,*");
  // A second launch, which only hands its request to the running one, needs no display.
  if (gtk_init_check(nullptr, nullptr)) loadFirstTheme();
}

}  // namespace

// Owns every part of the platform; the parts that act on the main window are handed the
// factory that made it.
struct GtkPlatform::Impl {
  GtkMainQueue queue;
  SystemClock clock;
  PosixFileManager files;
  GioDirectoryWatcher directories;
  PrefixBundle bundle;
  GioProcessLauncher processes{bundle.bundlePath() + kKeeperComponent};
  ProcNetListeners listeners;
  SoupHttpClient http;
  GdkScreens screens;
  GtkMenuBarImpl menuBar;
  GtkWindowFactory windows{menuBar};
  GtkApplicationLifeCycle application;
  // Before the notification centre, which keeps a reference to it.
  CanberraSound sound;
  DBusNotificationCenter notifications{sound};
  GtkBannerFactory banners;
  PangoTextMeasurer text;
  GioUrlOpener urls;
  GtkModalAlert alerts{windows};

  ApplicationEvents* delegate = nullptr;
  bool launched = false;
};

GtkPlatform::GtkPlatform() {
  // The first web view waits for its verdict; until then it runs beside GTK's start-up.
  startContentSandboxTrial();
  prepareProcess();
  impl_ = std::make_unique<Impl>();
}
GtkPlatform::~GtkPlatform() = default;

namespace {

gboolean quitOnSignal(GtkPlatform::Impl& impl) {
  impl.alerts.dismissOpenAlert();
  quitRunningApplication();
  return G_SOURCE_CONTINUE;
}

void onActivate(GtkPlatform::Impl& impl, GApplication* app) {
  if (impl.launched) {
    // A second launch of the program lands here: bring the one window to the front.
    impl.windows.presentMainWindow(secondLaunchActivation(remoteLaunchOf(app)));
    return;
  }
  impl.launched = true;
  nameAccessibleApplication();
  installApplicationIcon(impl.bundle.bundlePath());
  // Closing the last window ends the application only when the delegate says so.
  if (!impl.delegate->applicationShouldTerminateAfterLastWindowClosed()) g_application_hold(app);
  impl.delegate->applicationDidFinishLaunching();
}

void onShutdown(GtkPlatform::Impl& impl, GApplication*) {
  if (impl.launched) impl.delegate->applicationWillTerminate();
}

}  // namespace

int GtkPlatform::run(ApplicationEvents& delegate, int argc, char** argv) {
  impl_->delegate = &delegate;
  // Without a session bus there is no way to find a running instance: run as a lone one.
  const GObjectPtr<GDBusConnection> sessionBus = connectSessionBus();
  GApplicationFlags flags = G_APPLICATION_DEFAULT_FLAGS;
  if (!sessionBus) flags = G_APPLICATION_NON_UNIQUE;
  const GObjectPtr<GtkApplication> app = newApplication(VONEL_APPLICATION_ID, flags);
  // The platform outlives the application object and its handlers.
  connectBorrowed<&onActivate>(app.get(), "activate", *impl_);
  connectBorrowed<&onShutdown>(app.get(), "shutdown", *impl_);

  // Session end, Ctrl-C and kill take the normal quit path so the started engine is stopped.
  {
    using Quit = CCallback<&quitOnSignal>;
    const SourceHandle sigterm(g_unix_signal_add(SIGTERM, Quit::call, Quit::borrow(*impl_)));
    const SourceHandle sigint(g_unix_signal_add(SIGINT, Quit::call, Quit::borrow(*impl_)));
    const SourceHandle sighup(g_unix_signal_add(SIGHUP, Quit::call, Quit::borrow(*impl_)));
    g_application_run(G_APPLICATION(app.get()), argc, argv);
  }
  return 0;
}

MainQueue& GtkPlatform::mainQueue() {
  return impl_->queue;
}
Clock& GtkPlatform::clock() {
  return impl_->clock;
}
Application& GtkPlatform::application() {
  return impl_->application;
}
FileManager& GtkPlatform::fileManager() {
  return impl_->files;
}
DirectoryWatcher& GtkPlatform::directoryWatcher() {
  return impl_->directories;
}
Bundle& GtkPlatform::bundle() {
  return impl_->bundle;
}
ProcessLauncher& GtkPlatform::processLauncher() {
  return impl_->processes;
}
LoopbackListeners& GtkPlatform::loopbackListeners() {
  return impl_->listeners;
}
HttpClient& GtkPlatform::httpClient() {
  return impl_->http;
}
Screens& GtkPlatform::screens() {
  return impl_->screens;
}
WindowFactory& GtkPlatform::windowFactory() {
  return impl_->windows;
}
MenuBar& GtkPlatform::menuBar() {
  return impl_->menuBar;
}
NotificationCenter& GtkPlatform::notificationCenter() {
  return impl_->notifications;
}
BannerFactory& GtkPlatform::bannerFactory() {
  return impl_->banners;
}
TextMeasurer& GtkPlatform::textMeasurer() {
  return impl_->text;
}
Sound& GtkPlatform::sound() {
  return impl_->sound;
}
UrlOpener& GtkPlatform::urlOpener() {
  return impl_->urls;
}
ModalAlert& GtkPlatform::modalAlert() {
  return impl_->alerts;
}

}  // namespace vonel::platform::gtk
