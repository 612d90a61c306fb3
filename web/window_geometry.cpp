/*
 * Sizes the main window from a screen area and centres it there.
 */
#include "web/window_geometry.h"

#include <algorithm>

namespace vonel {

namespace {
constexpr platform::Rect kFallbackReferenceArea{0, 0, 1440, 900};
constexpr double kScreenShare = 0.92;
constexpr double kMaxContentWidth = 1480;
constexpr double kMaxContentHeight = 920;
}  // namespace

platform::Rect mainWindowContentRect(const std::optional<platform::Rect>& mainVisibleFrame) {
  const platform::Rect reference = mainVisibleFrame.value_or(kFallbackReferenceArea);
  // Each axis is capped on its own, so proportions can change; the fallback area stays under both
  // caps and gives 1324.8 x 828 at (57.6, 36).
  const double width = std::min(kScreenShare * reference.width, kMaxContentWidth);
  const double height = std::min(kScreenShare * reference.height, kMaxContentHeight);
  return {reference.midX() - width * 0.5, reference.midY() - height * 0.5, width, height};
}

}  // namespace vonel
