// Entry point: one platform, one application object, then the main loop.
#include <memory>

#include "app/app_delegate.h"
#include "platform/gtk/gtk_platform.h"

int main(int argc, char** argv) {
  vonel::platform::gtk::GtkPlatform platform;
  // Lives until the process exits; deferred callbacks hold it weakly.
  auto delegate = std::make_shared<vonel::AppDelegate>(platform, vonel::kLogFilePath,
                                                       vonel::fallbackLogFilePath());
  platform.run(*delegate, argc, argv);
  return 0;
}
