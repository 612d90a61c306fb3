#pragma once

#include <gtk/gtk.h>

#include <memory>
#include <vector>

#include "platform/gtk/gobject_ptr.h"
#include "platform/gtk/web_view.h"
#include "platform/platform.h"

namespace vonel::platform::gtk {

class GtkMenuBarImpl;
class GtkWindowFactory;

class GtkMainWindow : public Window {
 public:
  GtkMainWindow(GtkWindowFactory& factory, GtkApplication* application, const Rect& contentRect);
  void setTitle(const std::string& title) override;
  void setDarkAppearance() override;
  void setBackgroundColor(const Color& color) override;
  void setContentView(WebView& webView) override;
  void present(const std::optional<UserActivation>& activation) override;
  std::optional<Screen> screen() override;
  void minimize() override;
  void toggleMaximized() override;

  GtkWindow* gtkWindow() const { return window_.get(); }
  // The menu bar goes first, the web view fills the rest.
  GtkBox* contentBox() const { return box_; }

 private:
  GtkWindowFactory& factory_;
  GObjectPtr<GtkWindow> window_;  // an extra reference: the application owns the window
  GtkBox* box_ = nullptr;
  Color background_{1, 1, 1, 1};
  SourceHandle firstShowing_;

  void showFirstTime();
};

// Makes the main window and its web view, and keeps track of both for the parts of the platform
// that act on them: the menu bar is attached to each window it makes.
class GtkWindowFactory : public WindowFactory {
 public:
  explicit GtkWindowFactory(GtkMenuBarImpl& menuBar) : menuBar_(menuBar) {}

  std::shared_ptr<Window> createWindow(const Rect& contentRect) override;
  std::shared_ptr<WebView> createWebView(const WebViewConfiguration& configuration) override;

  // Raises the main window, if there is one, for the user's `activation`.
  void presentMainWindow(const UserActivation& activation) const;
  // The main window while it exists, else null.
  GtkWindow* mainWindow() const;
  // The view this factory made that `view` is, or null for one it did not make.
  WebKitView* viewMadeHere(const WebView& view) const;

 private:
  GtkMenuBarImpl& menuBar_;
  std::weak_ptr<GtkMainWindow> mainWindow_;
  std::vector<std::weak_ptr<WebKitView>> views_;
};

}  // namespace vonel::platform::gtk
