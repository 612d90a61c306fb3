#pragma once

#include <gtk/gtk.h>

#include "platform/platform.h"

namespace vonel::platform::gtk {

class GioUrlOpener : public UrlOpener {
 public:
  void openExternally(const std::string& url) override;
};

class GtkWindowFactory;

class GtkModalAlert : public ModalAlert {
 public:
  explicit GtkModalAlert(const GtkWindowFactory& windows) : windows_(windows) {}
  void runModal(const AlertSpec& alert) override;
  // Ends the alert being shown, if any: its own loop would hold a quit back until someone
  // pressed its button.
  void dismissOpenAlert();

 private:
  const GtkWindowFactory& windows_;
  GtkDialog* openDialog_ = nullptr;
};

}  // namespace vonel::platform::gtk
