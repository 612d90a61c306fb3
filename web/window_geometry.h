#pragma once

#include <optional>

#include "platform/platform.h"

namespace vonel {

// The main window's content rectangle: 92 % of the main screen's visible frame, capped at
// 1480 x 920, centred on it (no rounding); a 1440 x 900 area at the origin without a screen.
platform::Rect mainWindowContentRect(const std::optional<platform::Rect>& mainVisibleFrame);

}  // namespace vonel
