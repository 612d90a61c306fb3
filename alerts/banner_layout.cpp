/*
 * Works out the size, place and labels of a banner from an alert's texts and a screen, and keeps
 * no state. The caller measures the wrapped body text first, passes the result through bodyHeight
 * and bannerHeight, then hands the heights to bannerFrame and bannerContent. Both need the same
 * height, because the header labels hang from the top edge while the body stands on the bottom
 * one.
 */
#include "alerts/banner_layout.h"

#include <algorithm>
#include <cmath>

namespace vonel::banner {

namespace {

constexpr double kBodyPadding = 6;
constexpr double kMinimumBodyHeight = 20;
constexpr double kHeaderWithSubtitle = 48;
constexpr double kHeaderWithoutSubtitle = 30;
constexpr double kBottomAllowance = 14;
constexpr double kMinimumHeight = 76;

constexpr double kCornerRadius = 16;
constexpr double kBorderWidth = 0.8;
constexpr double kBorderAlpha = 0.16;
constexpr double kIconInset = 14;
constexpr double kIconSize = 38;
constexpr double kTextLeft = 62;
constexpr double kBodyBottom = 12;

constexpr const char* kTimeText = "现在";
// The faintest text, and still 4.5:1 against the dark material (11 px glyphs never cover their
// cores fully, so a fainter one measured 4.1:1 on screen).
constexpr double kTimeAlpha = 0.6;
constexpr const char* kFallbackTitle = "Vonel";

platform::LabelSpec singleLine(platform::Rect frame, std::string text, double fontSize,
                               platform::FontWeight weight, double alpha) {
  platform::LabelSpec label;
  label.frame = frame;
  label.text = std::move(text);
  label.fontSize = fontSize;
  label.weight = weight;
  label.textAlpha = alpha;
  return label;
}

}  // namespace

// Rounding up keeps a fraction of a point from clipping the last line: 29.3 gives 30 + 6 = 36. An
// empty body measured at 0 still gets 20.
double bodyHeight(double measured) {
  return std::max(std::ceil(measured) + kBodyPadding, kMinimumBodyHeight);
}

// A body of 36 gives 98 with a subtitle and 80 without, which leaves 4 or 5 points between the
// body and the label above it. The minimum matters only without a subtitle and for bodies under
// 32: 30 + 20 + 14 = 64 becomes 76.
double bannerHeight(double body, bool hasSubtitle) {
  const double header = hasSubtitle ? kHeaderWithSubtitle : kHeaderWithoutSubtitle;
  return std::max(header + body + kBottomAllowance, kMinimumHeight);
}

platform::Rect bannerFrame(const platform::Rect& visibleFrame, double height) {
  return {std::floor(visibleFrame.maxX() - kWidth - kRightGap),
          std::floor(visibleFrame.maxY() - height - kTopGap), kWidth, height};
}

platform::BannerContent bannerContent(const std::string& title, const std::string& subtitle,
                                      const std::string& body, double height, double bodyHeight) {
  using platform::FontWeight;
  platform::BannerContent content;
  content.backgroundFrame = {0, 0, kWidth, height};
  content.cornerRadius = kCornerRadius;
  content.borderWidth = kBorderWidth;
  content.borderAlpha = kBorderAlpha;
  content.iconFrame = {kIconInset, (height - kIconSize) / 2, kIconSize, kIconSize};

  // The right edge, 312 + 34 = 346, lines up with the body's, 62 + 284. The title ends at 62 + 246
  // = 308, so a long one is cut before it reaches the time.
  auto time =
      singleLine({312, height - 26, 34, 15}, kTimeText, 11, FontWeight::Regular, kTimeAlpha);
  time.alignment = platform::TextAlignment::Right;
  content.labels.push_back(time);

  auto titleLabel =
      singleLine({kTextLeft, height - 27, 246, 17}, title.empty() ? kFallbackTitle : title, 13,
                 FontWeight::Semibold, 0.96);
  titleLabel.truncatesTail = true;
  content.labels.push_back(titleLabel);

  if (!subtitle.empty()) {
    auto subtitleLabel = singleLine({kTextLeft, height - 46, kBodyMeasureWidth, 17}, subtitle, 12,
                                    FontWeight::Medium, 0.88);
    subtitleLabel.truncatesTail = true;
    content.labels.push_back(subtitleLabel);
  }

  // The width must equal the one the text was measured at, or the lines would wrap differently and
  // outgrow bodyHeight.
  auto bodyLabel = singleLine({kTextLeft, kBodyBottom, kBodyMeasureWidth, bodyHeight}, body,
                              kBodyFontSize, FontWeight::Regular, 0.74);
  bodyLabel.wraps = true;
  content.labels.push_back(bodyLabel);
  return content;
}

std::optional<platform::Screen> chooseScreen(const std::optional<platform::Screen>& windowScreen,
                                             const std::optional<platform::Screen>& mainScreen,
                                             const std::vector<platform::Screen>& screens) {
  if (windowScreen) return windowScreen;
  if (mainScreen) return mainScreen;
  if (!screens.empty()) return screens.front();
  return std::nullopt;
}

std::string moreAlertsLine(std::size_t others) {
  return "另有 " + std::to_string(others) + " 条新预警";
}

}  // namespace vonel::banner
