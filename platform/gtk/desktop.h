#pragma once

#include "platform/platform.h"

namespace vonel::platform::gtk {

class GioUrlOpener : public UrlOpener {
 public:
  void openURL(const std::string& url) override;
};

class GtkModalAlert : public ModalAlert {
 public:
  void runModal(const AlertSpec& alert) override;
};

}  // namespace vonel::platform::gtk
