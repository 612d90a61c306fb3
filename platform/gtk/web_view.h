#pragma once

#include <webkit2/webkit2.h>

#include "platform/gtk/gobject_ptr.h"
#include "platform/platform.h"

namespace vonel::platform::gtk {

// One WebKitWebView; translates WebKit's signals into the shell's web view events.
class WebKitView : public WebView {
 public:
  explicit WebKitView(const WebViewConfiguration& configuration);
  ~WebKitView() override;

  void setEventHandler(WebViewEvents* events) override { events_ = events; }
  void showHTML(const std::string& html) override;
  void loadRequest(const HttpRequest& request) override;
  void reloadBypassingCache() override;
  void runScript(const std::string& script) override;
  std::optional<std::string> url() override;
  void performEditingCommand(EditingCommand command) override;

  GtkWidget* widget() const { return GTK_WIDGET(view_.get()); }
  void setBackground(const Color& color);

 private:
  void connectSignals();
  void startRequest(const HttpRequest& request);
  void statusPageSettled();
  void revealOnFirstPage();
  // Signal handlers; the view's handlers hold `this` lent and go with it (the destructor).
  gboolean startDeferredRequest();
  void onWebProcessTerminated(WebKitWebView* view, WebKitWebProcessTerminationReason reason);
  void onLoadChanged(WebKitWebView* view, WebKitLoadEvent event);
  gboolean onLoadFailed(WebKitWebView* view, WebKitLoadEvent event, gchar* failingURI,
                        GError* error);
  gboolean onDecidePolicy(WebKitWebView* view, WebKitPolicyDecision* decision,
                          WebKitPolicyDecisionType type);
  GtkWidget* onCreate(WebKitWebView* view, WebKitNavigationAction* action);
  gboolean onScriptDialog(WebKitWebView* view, WebKitScriptDialog* dialog);
  gboolean onContextMenu(WebKitWebView* view, WebKitContextMenu* menu, GdkEvent* event,
                         WebKitHitTestResult* hit);
  struct NewWindowChoice;
  static void onNewWindowChosen(NewWindowChoice& choice, GSimpleAction* action,
                                GVariant* parameter);

  GObjectPtr<WebKitWebView> view_;
  WebViewEvents* events_ = nullptr;
  // WebKit follows every load-failed with a "finished" that belongs to the failed load.
  bool finishOfFailedLoadPending_ = false;
  // A request made while a status page is still loading waits for that load to end: two loads
  // in flight at once can end with WebKit cancelling the newer one and showing the older.
  bool statusPageLoading_ = false;
  std::optional<HttpRequest> deferredRequest_;
  SourceHandle deferredStart_;  // the waiting request's start, once the status page settled
};

}  // namespace vonel::platform::gtk
