// The desktop banner's geometry and content, as plain functions of the alert and the screen.
//
// All rectangles are in screen coordinates (origin bottom left, y up); the content's frames are
// relative to the banner's own bottom-left corner.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "platform/platform.h"

namespace vonel::banner {

inline constexpr double kWidth = 360;
inline constexpr double kRightGap = 18;
inline constexpr double kTopGap = 14;
inline constexpr double kBodyMeasureWidth = 284;
inline constexpr double kBodyMeasureHeight = 120;
inline constexpr double kBodyFontSize = 12;
inline constexpr double kFadeSeconds = 0.2;
inline constexpr double kDismissAfterSeconds = 5.0;
inline constexpr const char* kSoundName = "Glass";

// The line a banner adds when it stands for `others` alerts besides the one it shows.
std::string moreAlertsLine(std::size_t others);

// B: the body label's height for a body measured at `measured` points.
double bodyHeight(double measured);
// H: the banner's height for a body label of `body` points.
double bannerHeight(double body, bool hasSubtitle);
// X, Y, 360, H: the top-right corner 18 in from the right and 14 down from the top, floored.
platform::Rect bannerFrame(const platform::Rect& visibleFrame, double height);
// The background, the icon and the labels back to front, for a banner `height` points high.
platform::BannerContent bannerContent(const std::string& title, const std::string& subtitle,
                                      const std::string& body, double height, double bodyHeight);

// The window's screen, else the main screen, else the first screen; none when there is none.
std::optional<platform::Screen> chooseScreen(const std::optional<platform::Screen>& windowScreen,
                                             const std::optional<platform::Screen>& mainScreen,
                                             const std::vector<platform::Screen>& screens);

}  // namespace vonel::banner
