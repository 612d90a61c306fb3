#include "platform/gtk/web_view.h"

namespace vonel::platform::gtk {

WebKitView::WebKitView(const WebViewConfiguration& configuration) {
  GtkWidget* widget = webkit_web_view_new();
  view_ = GObjectPtr<WebKitWebView>::adopt(WEBKIT_WEB_VIEW(g_object_ref_sink(widget)));
  WebKitSettings* settings = webkit_web_view_get_settings(view_.get());
  webkit_settings_set_enable_developer_extras(settings, configuration.developerExtrasEnabled);
  connectSignals();
}

WebKitView::~WebKitView() {
  if (view_) g_signal_handlers_disconnect_by_data(view_.get(), this);
}

void WebKitView::connectSignals() {}

void WebKitView::setBackground(const Color& color) {
  const GdkRGBA rgba{color.red, color.green, color.blue, color.alpha};
  webkit_web_view_set_background_color(view_.get(), &rgba);
}

void WebKitView::loadHTMLString(const std::string& html) {
  webkit_web_view_load_html(view_.get(), html.c_str(), nullptr);
}

void WebKitView::loadRequest(const HttpRequest& request) {
  webkit_web_view_load_uri(view_.get(), request.url.c_str());
}

void WebKitView::reloadFromOrigin() {
  webkit_web_view_reload_bypass_cache(view_.get());
}

void WebKitView::evaluateJavaScript(const std::string& script) {
  webkit_web_view_evaluate_javascript(view_.get(), script.c_str(),
                                      static_cast<gssize>(script.size()), nullptr, nullptr, nullptr,
                                      nullptr, nullptr);
}

std::optional<std::string> WebKitView::url() {
  const gchar* uri = webkit_web_view_get_uri(view_.get());
  if (!uri || !*uri) return std::nullopt;
  return std::string(uri);
}

void WebKitView::performEditingCommand(EditingCommand command) {
  const char* name = WEBKIT_EDITING_COMMAND_SELECT_ALL;
  switch (command) {
    case EditingCommand::Undo:
      name = WEBKIT_EDITING_COMMAND_UNDO;
      break;
    case EditingCommand::Redo:
      name = WEBKIT_EDITING_COMMAND_REDO;
      break;
    case EditingCommand::Cut:
      name = WEBKIT_EDITING_COMMAND_CUT;
      break;
    case EditingCommand::Copy:
      name = WEBKIT_EDITING_COMMAND_COPY;
      break;
    case EditingCommand::Paste:
      name = WEBKIT_EDITING_COMMAND_PASTE;
      break;
    case EditingCommand::SelectAll:
      name = WEBKIT_EDITING_COMMAND_SELECT_ALL;
      break;
  }
  webkit_web_view_execute_editing_command(view_.get(), name);
}

}  // namespace vonel::platform::gtk
