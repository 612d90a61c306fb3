#pragma once

#include <gtk/gtk.h>

#include "platform/gtk/gobject_ptr.h"
#include "platform/gtk/web_view.h"
#include "platform/platform.h"

namespace vonel::platform::gtk {

class GtkMainWindow : public Window {
 public:
  explicit GtkMainWindow(const Rect& contentRect);
  void setTitle(const std::string& title) override;
  void setTitleHidden(bool hidden) override;
  void setDarkAppearance() override;
  void setBackgroundColor(const Color& color) override;
  void setContentView(WebView& webView) override;
  void makeKeyAndOrderFront() override;
  std::optional<Screen> screen() override;
  void miniaturize() override;
  void zoom() override;

 private:
  GObjectPtr<GtkWindow> window_;  // an extra reference: the application owns the window
  GtkBox* box_ = nullptr;
  Color background_{1, 1, 1, 1};
};

class GtkWindowFactory : public WindowFactory {
 public:
  std::shared_ptr<Window> createWindow(const Rect& contentRect) override;
  std::shared_ptr<WebView> createWebView(const Rect& frame,
                                         const WebViewConfiguration& configuration) override;
};

}  // namespace vonel::platform::gtk
