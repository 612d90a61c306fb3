// Text laid out with Pango in the desktop's interface font, for the banner's layout and panel.
#pragma once

#include <pango/pango.h>

#include "platform/platform.h"

namespace vonel::platform::gtk {

// Pango with the desktop's interface font family; sizes are in pixels, the shell's points.
class PangoTextMeasurer : public TextMeasurer {
 public:
  double boundingHeight(const std::string& text, double width, double height, double fontSize,
                        FontWeight weight) override;
};

// Font, wrapping, truncation and alignment of one banner label. Wrapped text is laid out as the
// measurer lays it out, so the panel draws the lines that the layout was measured with.
void configureLabelLayout(PangoLayout* layout, const LabelSpec& label);

}  // namespace vonel::platform::gtk
