// The real platform: GTK 3, WebKitGTK, GIO, libsoup and libcanberra. This header is toolkit-free
// so the entry point can create the platform without seeing GTK.
#pragma once

#include <memory>

#include "platform/platform.h"

namespace vonel::platform::gtk {

class GtkPlatform : public Platform {
 public:
  GtkPlatform();
  ~GtkPlatform() override;

  // Runs the application until it quits. `delegate` receives the life-cycle events.
  int run(ApplicationEvents& delegate, int argc, char** argv);

  MainQueue& mainQueue() override;
  Clock& clock() override;
  Application& application() override;
  FileManager& fileManager() override;
  DirectoryWatcher& directoryWatcher() override;
  Bundle& bundle() override;
  ProcessLauncher& processLauncher() override;
  LoopbackListeners& loopbackListeners() override;
  HttpClient& httpClient() override;
  Screens& screens() override;
  WindowFactory& windowFactory() override;
  MenuBar& menuBar() override;
  NotificationCenter& notificationCenter() override;
  BannerFactory& bannerFactory() override;
  TextMeasurer& textMeasurer() override;
  Sound& sound() override;
  UrlOpener& urlOpener() override;
  ModalAlert& modalAlert() override;

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace vonel::platform::gtk
