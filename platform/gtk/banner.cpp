#include "platform/gtk/banner.h"

#include <gtk/gtk.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <memory>
#include <utility>

#include "platform/gtk/app_icon.h"
#include "platform/gtk/c_callback.h"
#include "platform/gtk/coordinates.h"
#include "platform/gtk/gobject_ptr.h"
#include "platform/gtk/layer_shell.h"
#include "platform/gtk/text_measurer.h"
#include "platform/gtk/theme.h"

namespace vonel::platform::gtk {

namespace {

// The dark heads-up material: translucent where a compositor blends it with what lies behind.
constexpr double kMaterialRed = 0.10;
constexpr double kMaterialGreen = 0.11;
constexpr double kMaterialBlue = 0.13;
constexpr double kMaterialAlpha = 0.86;
// In a theme the user chose, the faintest text still reads at 4.5:1 on the theme's background,
// with a margin for small glyphs whose cores are not fully covered (0.74 measured 4.8:1 in
// Adwaita's light look).
constexpr double kThemedMinimumTextAlpha = 0.8;
constexpr guint kFadeStepMilliseconds = 16;
constexpr guint kPrimaryButton = 1;

using CairoSurfacePtr = CHandle<cairo_surface_t, cairo_surface_destroy>;
using CairoPtr = CHandle<cairo_t, cairo_destroy>;
using CairoRegionPtr = CHandle<cairo_region_t, cairo_region_destroy>;

void roundedRectangle(cairo_t* cr, double x, double y, double width, double height, double radius) {
  radius = std::min({radius, width / 2, height / 2});
  cairo_new_sub_path(cr);
  cairo_arc(cr, x + width - radius, y + radius, radius, -G_PI / 2, 0);
  cairo_arc(cr, x + width - radius, y + height - radius, radius, 0, G_PI / 2);
  cairo_arc(cr, x + radius, y + height - radius, radius, G_PI / 2, G_PI);
  cairo_arc(cr, x + radius, y + radius, radius, G_PI, 3 * G_PI / 2);
  cairo_close_path(cr);
}

bool isComposited(GtkWidget* widget) {
  return gdk_screen_is_composited(gtk_widget_get_screen(widget));
}

class GtkBannerPanel : public BannerPanel {
 public:
  explicit GtkBannerPanel(const Rect& contentRect)
      : frame_(contentRect), layered_(bannerUsesLayerShell()) {
    window_ = gtk_window_new(layered_ ? GTK_WINDOW_TOPLEVEL : GTK_WINDOW_POPUP);
    GtkWindow* window = GTK_WINDOW(window_);
    if (layered_) makeBannerLayerSurface(window);
    gtk_window_set_title(window, "Vonel");
    gtk_window_set_type_hint(window, GDK_WINDOW_TYPE_HINT_NOTIFICATION);
    gtk_window_set_decorated(window, FALSE);
    gtk_window_set_resizable(window, FALSE);
    gtk_window_set_accept_focus(window, FALSE);
    gtk_window_set_focus_on_map(window, FALSE);
    gtk_window_set_keep_above(window, TRUE);
    gtk_window_stick(window);
    gtk_window_set_skip_taskbar_hint(window, TRUE);
    gtk_window_set_skip_pager_hint(window, TRUE);
    gtk_widget_set_app_paintable(window_, TRUE);
    gtk_widget_set_opacity(window_, 0);  // it appears through a fade
    GdkScreen* screen = gtk_widget_get_screen(window_);
    if (GdkVisual* rgba = gdk_screen_get_rgba_visual(screen);
        rgba && gdk_screen_is_composited(screen))
      gtk_widget_set_visual(window_, rgba);
    if (themed_) theme_ = themeColours(window_);
    gtk_widget_add_events(window_, GDK_BUTTON_PRESS_MASK | GDK_BUTTON_RELEASE_MASK);
    // The panel destroys its window, and with it these handlers, before it goes.
    connectBorrowed<&GtkBannerPanel::onDraw>(window_, "draw", *this);
    connectBorrowed<&GtkBannerPanel::onPress>(window_, "button-press-event", *this);
    connectBorrowed<&GtkBannerPanel::onRelease>(window_, "button-release-event", *this);
    place();
  }

  ~GtkBannerPanel() override {
    fade_.source.remove();
    gtk_widget_destroy(window_);
  }

  void setContent(const BannerContent& content,
                  std::function<void(const UserActivation&)> onClick) override {
    content_ = content;
    onClick_ = std::move(onClick);
    const int scale = gtk_widget_get_scale_factor(window_);
    const int pixels = static_cast<int>(std::lround(content.iconFrame.width * scale));
    icon_ = applicationIcon(pixels);
    applyShape();
    gtk_widget_queue_draw(window_);
  }

  void setFrame(const Rect& frame) override {
    frame_ = frame;
    place();
  }

  void showWithoutFocus() override {
    // Showing an override-redirect window maps it on top without touching the focus.
    gtk_widget_show(window_);
    if (GdkWindow* window = gtk_widget_get_window(window_)) gdk_window_raise(window);
  }

  void hide() override { gtk_widget_hide(window_); }

  void animateAlpha(double alpha, double durationSeconds,
                    std::function<void()> completion) override {
    const auto milliseconds =
        static_cast<guint>(std::lround(std::max(0.0, durationSeconds) * 1000));
    if (isComposited(window_) && milliseconds > 0) {
      fade_.from = gtk_widget_get_opacity(window_);
      fade_.to = alpha;
      fade_.start = g_get_monotonic_time();
      fade_.microseconds = static_cast<gint64>(milliseconds) * 1000;
      fade_.source = SourceHandle(addSource(SourceTime::afterMilliseconds(kFadeStepMilliseconds),
                                            [this] { return stepFade(); }));
    } else {
      // Nothing blends the window with what is behind it: opacity cannot show, so it jumps.
      setOpacityNow(alpha);
    }
    // The completion keeps its own time, so a fade that a later one replaces still completes.
    if (completion) addSource(SourceTime::afterMilliseconds(milliseconds), std::move(completion));
  }

 private:
  void setOpacityNow(double alpha) {
    fade_.source.remove();
    gtk_widget_set_opacity(window_, alpha);
  }

  struct Fade {
    double from = 0;
    double to = 0;
    gint64 start = 0;
    gint64 microseconds = 0;
    SourceHandle source;
  };

  void place() {
    const GdkRectangle area = toGdk(frame_);
    gtk_widget_set_size_request(window_, area.width, area.height);
    gtk_window_resize(GTK_WINDOW(window_), area.width, area.height);
    if (layered_)
      anchorBannerLayerSurface(GTK_WINDOW(window_), area);
    else
      gtk_window_move(GTK_WINDOW(window_), area.x, area.y);
    applyShape();
  }

  // Without a compositor the corners cannot be transparent, so the window itself is cut round.
  void applyShape() {
    if (isComposited(window_)) {
      gtk_widget_shape_combine_region(window_, nullptr);
      return;
    }
    const int width = static_cast<int>(std::lround(frame_.width));
    const int height = static_cast<int>(std::lround(frame_.height));
    if (width <= 0 || height <= 0) return;
    CairoSurfacePtr mask(cairo_image_surface_create(CAIRO_FORMAT_A1, width, height));
    {
      CairoPtr cr(cairo_create(mask.get()));
      roundedRectangle(cr.get(), 0, 0, width, height, content_.cornerRadius);
      cairo_fill(cr.get());
    }
    CairoRegionPtr region(gdk_cairo_region_create_from_surface(mask.get()));
    gtk_widget_shape_combine_region(window_, region.get());
  }

  // Content frames have their origin at the bottom left; cairo's is at the top left.
  double topOf(const Rect& rect) const {
    return content_.backgroundFrame.height - rect.y - rect.height;
  }

  void draw(cairo_t* cr) {
    const bool translucent = isComposited(window_);
    cairo_save(cr);
    cairo_set_operator(cr, CAIRO_OPERATOR_SOURCE);
    cairo_set_source_rgba(cr, 0, 0, 0, 0);
    cairo_paint(cr);
    cairo_restore(cr);

    const Rect& background = content_.backgroundFrame;
    const double inset = content_.borderWidth / 2;
    roundedRectangle(cr, background.x + inset, topOf(background) + inset,
                     background.width - 2 * inset, background.height - 2 * inset,
                     content_.cornerRadius);
    if (themed_) {
      // The theme's own colours, solid: a chosen theme may be a high-contrast one.
      gdk_cairo_set_source_rgba(cr, &theme_.background);
    } else {
      cairo_set_source_rgba(cr, kMaterialRed, kMaterialGreen, kMaterialBlue,
                            translucent ? kMaterialAlpha : 1.0);
    }
    cairo_fill_preserve(cr);
    cairo_set_line_width(cr, content_.borderWidth);
    setTextSource(cr, content_.borderAlpha);
    cairo_stroke(cr);

    roundedRectangle(cr, background.x, topOf(background), background.width, background.height,
                     content_.cornerRadius);
    cairo_clip(cr);
    drawIcon(cr);
    for (const auto& label : content_.labels) drawLabel(cr, label);
  }

  void drawIcon(cairo_t* cr) {
    if (!icon_) return;
    const Rect& frame = content_.iconFrame;
    // Scaled proportionally to fit the frame, centred in it.
    const double imageWidth = gdk_pixbuf_get_width(icon_.get());
    const double imageHeight = gdk_pixbuf_get_height(icon_.get());
    const double factor = std::min(frame.width / imageWidth, frame.height / imageHeight);
    cairo_save(cr);
    cairo_translate(cr, frame.x + (frame.width - imageWidth * factor) / 2,
                    topOf(frame) + (frame.height - imageHeight * factor) / 2);
    cairo_scale(cr, factor, factor);
    gdk_cairo_set_source_pixbuf(cr, icon_.get(), 0, 0);
    cairo_pattern_set_filter(cairo_get_source(cr), CAIRO_FILTER_GOOD);
    cairo_paint(cr);
    cairo_restore(cr);
  }

  void drawLabel(cairo_t* cr, const LabelSpec& label) {
    if (label.text.empty()) return;
    auto layout = GObjectPtr<PangoLayout>::adopt(gtk_widget_create_pango_layout(window_, nullptr));
    configureLabelLayout(layout.get(), label);
    cairo_save(cr);
    cairo_move_to(cr, label.frame.x, topOf(label.frame));
    setTextSource(cr,
                  themed_ ? std::max(label.textAlpha, kThemedMinimumTextAlpha) : label.textAlpha);
    pango_cairo_show_layout(cr, layout.get());
    cairo_restore(cr);
  }

  // White on Vonel's dark material, the theme's text colour in a theme the user chose.
  void setTextSource(cairo_t* cr, double alpha) const {
    if (themed_)
      cairo_set_source_rgba(cr, theme_.foreground.red, theme_.foreground.green,
                            theme_.foreground.blue, theme_.foreground.alpha * alpha);
    else
      cairo_set_source_rgba(cr, 1, 1, 1, alpha);
  }

  gboolean onDraw(GtkWidget*, cairo_t* cr) {
    draw(cr);
    return TRUE;
  }

  // One click: a press of the primary button and its release inside the panel.
  gboolean onPress(GtkWidget*, GdkEventButton* event) {
    pressed_ = event->button == kPrimaryButton && event->type == GDK_BUTTON_PRESS;
    return TRUE;
  }

  gboolean onRelease(GtkWidget* widget, GdkEventButton* event) {
    const bool wasPressed = std::exchange(pressed_, false);
    const bool inside = event->x >= 0 && event->y >= 0 &&
                        event->x < gtk_widget_get_allocated_width(widget) &&
                        event->y < gtk_widget_get_allocated_height(widget);
    if (wasPressed && inside && event->button == kPrimaryButton && onClick_) {
      auto onClick = onClick_;
      // The window that the click raises is raised with the click's own time.
      onClick(UserActivation{event->time, {}});
    }
    return TRUE;
  }

  // True while the fade goes on.
  bool stepFade() {
    Fade& fade = fade_;
    const double progress =
        std::clamp(static_cast<double>(g_get_monotonic_time() - fade.start) /
                       static_cast<double>(std::max<gint64>(fade.microseconds, 1)),
                   0.0, 1.0);
    gtk_widget_set_opacity(window_, fade.from + (fade.to - fade.from) * progress);
    if (progress < 1.0) return true;
    fade.source.forget();
    return false;
  }

  GtkWidget* window_ = nullptr;
  Rect frame_;
  const bool layered_;  // a layer surface on a native Wayland desktop
  const bool themed_ = followsDesktopTheme();
  ThemeColours theme_{};
  BannerContent content_;
  std::function<void(const UserActivation&)> onClick_;
  GObjectPtr<GdkPixbuf> icon_;
  Fade fade_;
  bool pressed_ = false;
};

}  // namespace

std::shared_ptr<BannerPanel> GtkBannerFactory::createPanel(const Rect& contentRect) {
  return std::make_shared<GtkBannerPanel>(contentRect);
}

}  // namespace vonel::platform::gtk
