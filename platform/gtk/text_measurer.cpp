/*
 * Measures and configures text with Pango, using the family of GTK's font setting but the caller's
 * size and weight. Both entry points build their font in systemFont and break lines through
 * setWrapping, so measured and drawn text wrap alike; a change to either helper affects both.
 * Lengths come in as pixels and go to Pango in its own units, PANGO_SCALE to a pixel.
 */
#include "platform/gtk/text_measurer.h"

#include <gtk/gtk.h>

#include <cmath>

#include "platform/gtk/gobject_ptr.h"

namespace vonel::platform::gtk {

namespace {

constexpr const char* kFallbackFontFamily = "Sans";

using FontDescriptionPtr = CHandle<PangoFontDescription, pango_font_description_free>;
using AttrListPtr = CHandle<PangoAttrList, pango_attr_list_unref>;
using LayoutIterPtr = CHandle<PangoLayoutIter, pango_layout_iter_free>;

std::string interfaceFontFamily() {
  GtkSettings* settings = gtk_settings_get_default();
  if (!settings) return kFallbackFontFamily;
  gchar* name = nullptr;
  g_object_get(settings, "gtk-font-name", &name, nullptr);
  // Takes ownership of the copy g_object_get made, so each later return frees it.
  GCharPtr owned(name);
  if (!name) return kFallbackFontFamily;
  FontDescriptionPtr description(pango_font_description_from_string(name));
  const char* family = pango_font_description_get_family(description.get());
  // The family belongs to the description; it is copied into the returned string before the
  // description is freed.
  return family && *family ? family : kFallbackFontFamily;
}

PangoWeight pangoWeight(FontWeight weight) {
  switch (weight) {
    case FontWeight::Medium:
      return PANGO_WEIGHT_MEDIUM;
    case FontWeight::Semibold:
      return PANGO_WEIGHT_SEMIBOLD;
    case FontWeight::Regular:
      break;
  }
  return PANGO_WEIGHT_NORMAL;
}

// The shell's point is one logical pixel, for text as for geometry.
FontDescriptionPtr systemFont(double size, FontWeight weight) {
  FontDescriptionPtr font(pango_font_description_new());
  pango_font_description_set_family(font.get(), interfaceFontFamily().c_str());
  // An absolute size is not scaled by the screen's resolution, as a size in points would be.
  pango_font_description_set_absolute_size(font.get(), size * PANGO_SCALE);
  pango_font_description_set_weight(font.get(), pangoWeight(weight));
  return font;
}

int pangoUnits(double pixels) {
  return static_cast<int>(std::lround(pixels * PANGO_SCALE));
}

// Wrapped at word boundaries, and inside a word that is wider than the line by itself; no
// hyphen is added there, as it would read as part of an address or a code.
void setWrapping(PangoLayout* layout, double width) {
  pango_layout_set_width(layout, pangoUnits(width));
  pango_layout_set_wrap(layout, PANGO_WRAP_WORD_CHAR);
  AttrListPtr attributes(pango_attr_list_new());
  // The list takes over the attribute, while the layout keeps its own reference to the list.
  pango_attr_list_insert(attributes.get(), pango_attr_insert_hyphens_new(FALSE));
  pango_layout_set_attributes(layout, attributes.get());
}

}  // namespace

void configureLabelLayout(PangoLayout* layout, const LabelSpec& label) {
  auto font = systemFont(label.fontSize, label.weight);
  pango_layout_set_font_description(layout, font.get());
  pango_layout_set_text(layout, label.text.c_str(), -1);
  if (label.wraps) {
    setWrapping(layout, label.frame.width);
    // Text taller than the label ends with an ellipsis on its last visible line.
    pango_layout_set_height(layout, pangoUnits(label.frame.height));
    // Pango heeds the layout's height only while ellipsizing is on.
    pango_layout_set_ellipsize(layout, PANGO_ELLIPSIZE_END);
  } else {
    // Line breaks in the text do not start new paragraphs here.
    pango_layout_set_single_paragraph_mode(layout, TRUE);
    pango_layout_set_width(layout, pangoUnits(label.frame.width));
    pango_layout_set_ellipsize(layout,
                               label.truncatesTail ? PANGO_ELLIPSIZE_END : PANGO_ELLIPSIZE_NONE);
  }
  pango_layout_set_alignment(
      layout, label.alignment == TextAlignment::Right ? PANGO_ALIGN_RIGHT : PANGO_ALIGN_LEFT);
}

double PangoTextMeasurer::boundingHeight(const std::string& text, double width, double height,
                                         double fontSize, FontWeight weight) {
  // Pango gives even an empty layout one line with a height, so empty text is answered before any
  // layout is made.
  if (text.empty()) return 0;
  auto context = GObjectPtr<PangoContext>::adopt(gdk_pango_context_get());
  auto layout = GObjectPtr<PangoLayout>::adopt(pango_layout_new(context.get()));
  auto font = systemFont(fontSize, weight);
  pango_layout_set_font_description(layout.get(), font.get());
  pango_layout_set_text(layout.get(), text.c_str(), -1);
  setWrapping(layout.get(), width);

  // The lines that fit the box whole; at least the first one.
  const int limit = pangoUnits(height);
  int used = 0;
  LayoutIterPtr iter(pango_layout_get_iter(layout.get()));
  do {
    PangoRectangle logical;
    pango_layout_iter_get_line_extents(iter.get(), nullptr, &logical);
    const int bottom = logical.y + logical.height;
    if (bottom > limit && used > 0) break;
    used = bottom;
  } while (pango_layout_iter_next_line(iter.get()));
  return static_cast<double>(used) / PANGO_SCALE;
}

}  // namespace vonel::platform::gtk
