#pragma once

#include <webkit2/webkit2.h>

#include <optional>
#include <string>

#include "platform/gtk/gobject_ptr.h"
#include "platform/platform.h"

namespace vonel::platform::gtk {

// One WebKitWebView; translates WebKit's signals into the shell's web view events.
class WebKitView : public WebView {
 public:
  explicit WebKitView(const WebViewConfiguration& configuration);
  ~WebKitView() override;

  void setEventHandler(WebViewEvents* events) override { events_ = events; }
  void showHTML(const std::string& html, LoadTicket load) override;
  void loadRequest(const HttpRequest& request, LoadTicket load) override;
  void stopLoading() override;
  void reloadBypassingCache() override;
  void runScript(const std::string& script) override;
  std::optional<std::string> url() override;
  void performEditingCommand(EditingCommand command) override;

  GtkWidget* widget() const { return GTK_WIDGET(view_.get()); }
  void setBackground(const Color& color);

 private:
  void connectSignals();
  void watchCommit(double seconds);
  void onCommitDeadline();
  void loadAsked(LoadTicket load);
  void armStopDeadline(guint milliseconds);
  void onStopDeadline();
  enum class Stopper { Shell, CommitDeadline };
  void stop(Stopper by);
  // The stop's end, once: as stopped for the shell's, as failed for the commit deadline's.
  void reportStopEnd();
  void endStop();
  void revealOnFirstPage();
  void reportConfinement();
  bool endsReplacedLoad(WebKitWebView* view, const GError* error) const;
  // Signal handlers; the view's handlers hold `this` lent and go with it (the destructor).
  void onWebProcessTerminated(WebKitWebView* view, WebKitWebProcessTerminationReason reason);
  void onLoadChanged(WebKitWebView* view, WebKitLoadEvent event);
  void onLoadingChanged(WebKitWebView* view, GParamSpec* property);
  gboolean onLoadFailed(WebKitWebView* view, WebKitLoadEvent event, gchar* failingURI,
                        GError* error);
  gboolean onDecidePolicy(WebKitWebView* view, WebKitPolicyDecision* decision,
                          WebKitPolicyDecisionType type);
  GtkWidget* onCreate(WebKitWebView* view, WebKitNavigationAction* action);
  gboolean onScriptDialog(WebKitWebView* view, WebKitScriptDialog* dialog);
  gboolean onContextMenu(WebKitWebView* view, WebKitContextMenu* menu, GdkEvent* event,
                         WebKitHitTestResult* hit);
  gboolean onPress(GtkWidget* widget, GdkEvent* event);
  struct NewWindowChoice;
  static void onNewWindowChosen(NewWindowChoice& choice, GSimpleAction* action,
                                GVariant* parameter);

  GObjectPtr<WebKitWebView> view_;
  WebViewEvents* events_ = nullptr;
  // The load asked last: every navigation's end is reported under its ticket.
  LoadTicket load_;
  // WebKit follows every load-failed with a "finished" that belongs to the failed load.
  bool finishOfFailedLoadPending_ = false;
  // WebKitGTK has no per-request time-out: a request not committed by then is stopped.
  SourceHandle commitDeadline_;
  bool startedSinceAsked_ = false;  // WebKit reported the load asked last as started
  // A stop of the load asked last whose end is not reported yet: who stopped it, and when.
  struct PendingStop {
    Stopper by;
    gint64 askedAt;
  };
  std::optional<PendingStop> stop_;
  // The view reported the load asked last as failed at its deadline: WebKit's late end is dropped.
  bool failureReportedAtDeadline_ = false;
  SourceHandle stopDeadline_;
  SourceHandle stopReport_;
  // Why the page's process runs without WebKit's sandbox; none when the sandbox was asked for.
  std::optional<std::string> sandboxRefused_;
  bool confinementReported_ = false;
};

}  // namespace vonel::platform::gtk
