// Placeholder until this subsystem is built.
#include "app/app_delegate.h"

namespace vonel {

platform::MenuItem AppDelegate::makeActionItem(const std::string&, const std::string&,
                                               const std::string&, uint32_t) {
  return {};
}
void AppDelegate::handleWebMenuAction(const platform::MenuItem&) {}
void AppDelegate::setupMenus() {}

}  // namespace vonel
