#include "platform/gtk/window.h"

#include <cstdio>

#include "platform/gtk/activation.h"
#include "platform/gtk/c_callback.h"
#include "platform/gtk/coordinates.h"
#include "platform/gtk/gdk_backends.h"
#include "platform/gtk/menu_bar.h"
#include "platform/gtk/screens.h"
#include "platform/gtk/theme.h"

namespace vonel::platform::gtk {

namespace {

std::string cssColor(const Color& c) {
  char text[96];
  std::snprintf(text, sizeof text, "rgba(%d,%d,%d,%.3f)", static_cast<int>(c.red * 255 + 0.5),
                static_cast<int>(c.green * 255 + 0.5), static_cast<int>(c.blue * 255 + 0.5),
                c.alpha);
  return text;
}

// GTK names a Wayland window after the program ("vonel"); docks and task lists find the
// desktop entry, and with it the icon and the name, by the application id.
void nameWaylandWindow(GtkWidget* widget, gpointer) {
#ifdef GDK_WINDOWING_WAYLAND
  GdkWindow* window = gtk_widget_get_window(widget);
  if (window && GDK_IS_WAYLAND_WINDOW(window))
    gdk_wayland_window_set_application_id(window, VONEL_APPLICATION_ID);
#else
  (void)widget;
#endif
}

}  // namespace

GtkMainWindow::GtkMainWindow(GtkWindowFactory& factory, GtkApplication* application,
                             const Rect& contentRect)
    : factory_(factory) {
  GtkWidget* widget = gtk_application_window_new(application);
  window_ = GObjectPtr<GtkWindow>::retain(GTK_WINDOW(widget));
  const GdkRectangle area = toGdk(contentRect);
  // Static gravity places the client area itself, not the decorations, at the given point.
  gtk_window_set_gravity(window_.get(), GDK_GRAVITY_STATIC);
  gtk_window_set_default_size(window_.get(), area.width, area.height);
  gtk_window_move(window_.get(), area.x, area.y);
  // GTK makes the Wayland toplevel as it maps the window.
  g_signal_connect_after(widget, "map", G_CALLBACK(nameWaylandWindow), nullptr);

  box_ = GTK_BOX(gtk_box_new(GTK_ORIENTATION_VERTICAL, 0));
  gtk_container_add(GTK_CONTAINER(widget), GTK_WIDGET(box_));
}

void GtkMainWindow::setTitle(const std::string& title) {
  gtk_window_set_title(window_.get(), title.c_str());
}

void GtkMainWindow::setDarkAppearance() {
  // A theme the user chose stays as it is, light or dark.
  if (followsDesktopTheme() || darkVariantLoadedFirst()) return;
  g_object_set(gtk_settings_get_default(), "gtk-application-prefer-dark-theme", TRUE, nullptr);
}

void GtkMainWindow::setBackgroundColor(const Color& color) {
  if (followsDesktopTheme()) {
    // The theme paints the window; the page area shows the theme's colour until the first page.
    const GdkRGBA theme = themeColours(GTK_WIDGET(window_.get())).background;
    background_ = {theme.red, theme.green, theme.blue, theme.alpha};
    return;
  }
  background_ = color;
  auto provider = GObjectPtr<GtkCssProvider>::adopt(gtk_css_provider_new());
  const std::string css = "window { background-color: " + cssColor(color) + "; }";
  gtk_css_provider_load_from_data(provider.get(), css.c_str(), -1, nullptr);
  gtk_style_context_add_provider(gtk_widget_get_style_context(GTK_WIDGET(window_.get())),
                                 GTK_STYLE_PROVIDER(provider.get()),
                                 GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
}

void GtkMainWindow::setContentView(WebView& webView) {
  WebKitView* view = factory_.viewMadeHere(webView);
  if (!view) return;
  // The page area shows the window's colour until the first page paints.
  view->setBackground(background_);
  gtk_box_pack_end(box_, view->widget(), TRUE, TRUE, 0);
}

void GtkMainWindow::present(const std::optional<UserActivation>& activation) {
  if (gtk_widget_get_visible(GTK_WIDGET(window_.get()))) {
    presentWithUserTime(window_.get(), activation);
    return;
  }
  // The first showing raises the window itself, as the shell's own doing. It waits for the next
  // turn of the main loop, so that a page asked for in this turn has WebKit launch its processes
  // before it sets up drawing for a realised view (EGL on Mesa's rasteriser, about 140 ms). The
  // web view itself stays unrealised until its first load has started (WebKitView).
  if (!firstShowing_.active())
    firstShowing_ = SourceHandle(
        addSource(SourceTime::idle(G_PRIORITY_HIGH_IDLE), [this] { showFirstTime(); }));
}

void GtkMainWindow::showFirstTime() {
  firstShowing_.forget();
  gtk_widget_show_all(GTK_WIDGET(window_.get()));
  presentWithUserTime(window_.get(), std::nullopt);
}

std::optional<Screen> GtkMainWindow::screen() {
  GdkWindow* gdkWindow = gtk_widget_get_window(GTK_WIDGET(window_.get()));
  if (!gdkWindow || !gtk_widget_get_mapped(GTK_WIDGET(window_.get()))) return std::nullopt;
  GdkMonitor* monitor =
      gdk_display_get_monitor_at_window(gdk_window_get_display(gdkWindow), gdkWindow);
  if (!monitor) return std::nullopt;
  return screenFromMonitor(monitor);
}

void GtkMainWindow::minimize() {
  gtk_window_iconify(window_.get());
}

void GtkMainWindow::toggleMaximized() {
  if (gtk_window_is_maximized(window_.get()))
    gtk_window_unmaximize(window_.get());
  else
    gtk_window_maximize(window_.get());
}

std::shared_ptr<Window> GtkWindowFactory::createWindow(const Rect& contentRect) {
  // The windows belong to the running application, the process's default one.
  auto window = std::make_shared<GtkMainWindow>(*this, GTK_APPLICATION(g_application_get_default()),
                                                contentRect);
  mainWindow_ = window;
  menuBar_.attach(window->gtkWindow(), window->contentBox());
  return window;
}

std::shared_ptr<WebView> GtkWindowFactory::createWebView(
    const WebViewConfiguration& configuration) {
  // Its size follows the window: it fills the area below the menu bar.
  auto view = std::make_shared<WebKitView>(configuration);
  std::erase_if(views_, [](const std::weak_ptr<WebKitView>& made) { return made.expired(); });
  views_.push_back(view);
  return view;
}

void GtkWindowFactory::presentMainWindow(const UserActivation& activation) const {
  if (const auto window = mainWindow_.lock()) window->present(activation);
}

GtkWindow* GtkWindowFactory::mainWindow() const {
  const auto window = mainWindow_.lock();
  return window ? window->gtkWindow() : nullptr;
}

WebKitView* GtkWindowFactory::viewMadeHere(const WebView& view) const {
  for (const auto& made : views_)
    if (const auto live = made.lock(); live.get() == &view) return live.get();
  return nullptr;
}

}  // namespace vonel::platform::gtk
