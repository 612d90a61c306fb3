#include "platform/gtk/web_view.h"

#include <algorithm>
#include <cmath>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "platform/gtk/c_callback.h"
#include "platform/gtk/content_sandbox.h"
#include "platform/gtk/web_settings.h"

namespace vonel::platform::gtk {

namespace {
// How long a stopped load may stay silent before its end is reported. WebKit reports no end at
// all for a load stopped before its web process began it: the report comes when the process
// handles the stop, if ever (a stop that meets the load's policy check leaves it loading for
// good). A load WebKit has reported started always ends with a report of its own; it is waited
// for up to the limit.
constexpr guint kStopReportMilliseconds = 250;
constexpr guint kStopLimitMilliseconds = 2000;
// The words WebKit uses for a load stopped at its deadline once it has begun it; the view's own
// report of one it had not begun says the same.
constexpr const char* kStoppedLoadText = "Load request cancelled";
}  // namespace

WebKitView::WebKitView(const WebViewConfiguration& configuration) {
  // Before the view: WebKit takes the choice only until its first web process starts.
  sandboxRefused_ = configuration.sandboxed ? requestContentSandbox()
                                            : std::optional<std::string>("not asked for");
  GtkWidget* widget = webkit_web_view_new();
  view_ = GObjectPtr<WebKitWebView>::adopt(WEBKIT_WEB_VIEW(g_object_ref_sink(widget)));
  WebKitSettings* settings = webkit_web_view_get_settings(view_.get());
  webkit_settings_set_enable_developer_extras(settings, configuration.developerExtrasEnabled);
  // WebKitGTK would drop a script's request for a window made without a click silently; the
  // shell is asked about every one instead, and drops and logs those itself.
  webkit_settings_set_javascript_can_open_windows_automatically(settings, TRUE);
  configureForSinglePageShell(view_.get());
  // Shown once its first load has started (see revealOnFirstPage).
  gtk_widget_set_no_show_all(widget, TRUE);
  connectSignals();
}

WebKitView::~WebKitView() {
  if (view_) g_signal_handlers_disconnect_by_data(view_.get(), this);
}

namespace {

NavigationAction describe(WebKitNavigationAction* action, bool newWindow) {
  NavigationAction described;
  described.newWindow = newWindow;
  if (!action) return described;
  described.userGesture = webkit_navigation_action_is_user_gesture(action);
  WebKitURIRequest* request = webkit_navigation_action_get_request(action);
  const gchar* uri = request ? webkit_uri_request_get_uri(request) : nullptr;
  if (uri && *uri) described.url = std::string(uri);
  const gchar* method = request ? webkit_uri_request_get_http_method(request) : nullptr;
  if (method) described.httpMethod = method;
  return described;
}

// Answers one policy decision once; a decision that nobody answered cancels.
class PolicyReply {
 public:
  explicit PolicyReply(WebKitPolicyDecision* decision)
      : decision_(GObjectPtr<WebKitPolicyDecision>::retain(decision)) {}
  PolicyReply(const PolicyReply&) = delete;
  PolicyReply& operator=(const PolicyReply&) = delete;
  ~PolicyReply() { answer(NavigationPolicy::Cancel); }

  void answer(NavigationPolicy policy) {
    if (!decision_) return;
    if (policy == NavigationPolicy::Allow)
      webkit_policy_decision_use(decision_.get());
    else
      webkit_policy_decision_ignore(decision_.get());
    decision_.reset();
  }

 private:
  GObjectPtr<WebKitPolicyDecision> decision_;
};

// The page's script resumes when the last reference to its dialog goes. WebKit keeps one until
// the signal handler has returned and then drops it expecting the dialog to be still open, so
// the reply is given by releasing ours, never by closing the dialog from inside the handler.
class ScriptDialogReference {
 public:
  explicit ScriptDialogReference(WebKitScriptDialog* dialog)
      : dialog_(webkit_script_dialog_ref(dialog)) {}

  void release() { dialog_.reset(); }

 private:
  CHandle<WebKitScriptDialog, webkit_script_dialog_unref> dialog_;
};

bool isCancellation(const GError* error) {
  return error && error->domain == WEBKIT_NETWORK_ERROR &&
         error->code == WEBKIT_NETWORK_ERROR_CANCELLED;
}

// The load ended because a policy decision ignored it, e.g. a redirect the shell handed over.
bool isInterruptedByPolicy(const GError* error) {
  return error && error->domain == WEBKIT_POLICY_ERROR &&
         error->code == WEBKIT_POLICY_ERROR_FRAME_LOAD_INTERRUPTED_BY_POLICY_CHANGE;
}

const gchar* newWindowTarget(WebKitContextMenuAction action, WebKitHitTestResult* hit) {
  switch (action) {
    case WEBKIT_CONTEXT_MENU_ACTION_OPEN_LINK_IN_NEW_WINDOW:
      return webkit_hit_test_result_get_link_uri(hit);
    case WEBKIT_CONTEXT_MENU_ACTION_OPEN_IMAGE_IN_NEW_WINDOW:
      return webkit_hit_test_result_get_image_uri(hit);
    case WEBKIT_CONTEXT_MENU_ACTION_OPEN_VIDEO_IN_NEW_WINDOW:
    case WEBKIT_CONTEXT_MENU_ACTION_OPEN_AUDIO_IN_NEW_WINDOW:
      return webkit_hit_test_result_get_media_uri(hit);
    default:
      return nullptr;
  }
}

std::string itemLabel(WebKitContextMenuItem* item) {
  // The stock item's own (translated) label; WebKitGTK 4.1 offers it only through GtkAction.
  G_GNUC_BEGIN_IGNORE_DEPRECATIONS
  GtkAction* action = webkit_context_menu_item_get_action(item);
  const gchar* label = action ? gtk_action_get_label(action) : nullptr;
  G_GNUC_END_IGNORE_DEPRECATIONS
  return label ? label : "";
}

}  // namespace

// An item of the page's context menu that opens a link, here or in a new window.
struct WebKitView::NewWindowChoice {
  WebKitView* view;
  std::string uri;
  bool newWindow;
};

void WebKitView::onNewWindowChosen(NewWindowChoice& choice, GSimpleAction*, GVariant*) {
  WebViewEvents* events = choice.view->events_;
  if (!events) return;
  NavigationAction chosen;
  chosen.url = choice.uri;
  chosen.userGesture = true;
  chosen.newWindow = choice.newWindow;
  chosen.httpMethod = "GET";
  if (choice.newWindow) {
    events->webViewCreateWebViewForNavigationAction(chosen);
    return;
  }
  // Asked as a clicked link is; what the window may show it then loads itself.
  GObjectPtr<WebKitWebView> view = GObjectPtr<WebKitWebView>::retain(choice.view->view_.get());
  const std::string uri = choice.uri;
  events->webViewDecidePolicyForNavigationAction(chosen, [view, uri](NavigationPolicy policy) {
    if (policy == NavigationPolicy::Allow) webkit_web_view_load_uri(view.get(), uri.c_str());
  });
}

gboolean WebKitView::onContextMenu(WebKitWebView*, WebKitContextMenu* menu, GdkEvent*,
                                   WebKitHitTestResult* hit) {
  // WebKit reports "Open Link" and the "... in New Window" items as requests that no click
  // started. The user chose them, so they are replaced by items that ask the shell as a clicked
  // link would.
  struct Replacement {
    guint position;
    WebKitContextMenuItem* item;
    std::string uri;
    bool newWindow;
  };
  std::vector<Replacement> replacements;
  guint position = 0;
  for (GList* entry = webkit_context_menu_get_items(menu); entry; entry = entry->next, ++position) {
    auto* item = WEBKIT_CONTEXT_MENU_ITEM(entry->data);
    const WebKitContextMenuAction stock = webkit_context_menu_item_get_stock_action(item);
    const gchar* link = webkit_hit_test_result_get_link_uri(hit);
    if (stock == WEBKIT_CONTEXT_MENU_ACTION_OPEN_LINK && link)
      replacements.push_back({position, item, link, false});
    else if (const gchar* uri = newWindowTarget(stock, hit))
      replacements.push_back({position, item, uri, true});
  }
  for (const auto& replacement : replacements) {
    const std::string label = itemLabel(replacement.item);
    auto action =
        GObjectPtr<GSimpleAction>::adopt(g_simple_action_new("open-in-new-window", nullptr));
    // The choice lives as long as the action's handler.
    connectBoxed<&WebKitView::onNewWindowChosen>(
        action.get(), "activate", NewWindowChoice{this, replacement.uri, replacement.newWindow});
    WebKitContextMenuItem* chosen =
        webkit_context_menu_item_new_from_gaction(G_ACTION(action.get()), label.c_str(), nullptr);
    webkit_context_menu_remove(menu, replacement.item);
    webkit_context_menu_insert(menu, chosen, static_cast<gint>(replacement.position));
  }
  return FALSE;
}

void WebKitView::connectSignals() {
  // Dropped addresses come through decide-policy; the context menu's link items are replaced
  // (onContextMenu).
  WebKitWebView* view = view_.get();
  connectBorrowed<&WebKitView::onLoadChanged>(view, "load-changed", *this);
  connectBorrowed<&WebKitView::onLoadFailed>(view, "load-failed", *this);
  connectBorrowed<&WebKitView::onLoadingChanged>(view, "notify::is-loading", *this);
  connectBorrowed<&WebKitView::onDecidePolicy>(view, "decide-policy", *this);
  connectBorrowed<&WebKitView::onCreate>(view, "create", *this);
  connectBorrowed<&WebKitView::onScriptDialog>(view, "script-dialog", *this);
  connectBorrowed<&WebKitView::onContextMenu>(view, "context-menu", *this);
  connectBorrowed<&WebKitView::onWebProcessTerminated>(view, "web-process-terminated", *this);
  // Ahead of WebKit's own handlers (these signals run the class handler last), so the shell
  // hears of a press before the page's script does.
  connectBorrowed<&WebKitView::onPress>(view, "button-press-event", *this);
  connectBorrowed<&WebKitView::onPress>(view, "key-press-event", *this);
}

gboolean WebKitView::onPress(GtkWidget*, GdkEvent*) {
  if (events_) events_->webViewUserActed();
  return FALSE;
}

void WebKitView::revealOnFirstPage() {
  reportConfinement();
  GtkWidget* widget = GTK_WIDGET(view_.get());
  if (gtk_widget_get_visible(widget)) return;
  // Without compositing, a view drawn before its web process has sent a first picture makes the
  // window's thread wait up to 500 ms for one; until then the window shows its own colour.
  gtk_widget_set_no_show_all(widget, FALSE);
  gtk_widget_show(widget);
  GtkWidget* toplevel = gtk_widget_get_toplevel(widget);
  if (GTK_IS_WINDOW(toplevel) && !gtk_window_get_focus(GTK_WINDOW(toplevel)))
    gtk_widget_grab_focus(widget);
}

void WebKitView::reportConfinement() {
  // By its first load's start the page's process runs (or could not start): look at it once.
  if (confinementReported_ || !events_) return;
  confinementReported_ = true;
  events_->webViewContentConfinementFound(findContentConfinement(sandboxRefused_));
}

void WebKitView::onWebProcessTerminated(WebKitWebView*, WebKitWebProcessTerminationReason) {
  revealOnFirstPage();
  commitDeadline_.remove();
  endStop();
  if (events_) events_->webViewWebContentProcessDidTerminate();
}

void WebKitView::onLoadChanged(WebKitWebView*, WebKitLoadEvent event) {
  if (event == WEBKIT_LOAD_STARTED) {
    startedSinceAsked_ = true;
    // Its web process runs and answers now: shown already, the view has its size before the
    // page lays out, and its first picture comes without the wait of a process still starting.
    revealOnFirstPage();
  }
  if (event == WEBKIT_LOAD_COMMITTED) {
    revealOnFirstPage();
    commitDeadline_.remove();
    if (events_) events_->webViewDidCommitNavigation();
  }
  const bool belongsToFailedLoad = std::exchange(finishOfFailedLoadPending_, false);
  if (event != WEBKIT_LOAD_FINISHED || belongsToFailedLoad || failureReportedAtDeadline_) return;
  commitDeadline_.remove();
  endStop();  // a stopped load that had got too far reports its own finish
  if (events_) events_->webViewDidFinishNavigation(load_);
}

gboolean WebKitView::onLoadFailed(WebKitWebView* view, WebKitLoadEvent event, gchar*,
                                  GError* error) {
  finishOfFailedLoadPending_ = true;
  if (stop_ && stop_->by == Stopper::Shell && isCancellation(error)) {
    // The shell's own stop; the engine's page, asked next, reveals the view.
    reportStopEnd();
    return TRUE;
  }
  // The view has reported this load's end at its deadline already.
  if (failureReportedAtDeadline_ && isCancellation(error)) return TRUE;
  const bool stoppedHere = stop_.has_value();
  endStop();
  revealOnFirstPage();
  // Claimed in every case, so WebKit never shows its own error page.
  if (!stoppedHere && endsReplacedLoad(view, error)) return TRUE;
  commitDeadline_.remove();
  WebViewEvents* delegate = events_;
  if (!delegate) return FALSE;
  const NavigationError failure{error && error->message ? error->message : "",
                                isInterruptedByPolicy(error)};
  if (event == WEBKIT_LOAD_COMMITTED)
    delegate->webViewDidFailNavigation(load_, failure);
  else
    delegate->webViewDidFailProvisionalNavigation(load_, failure);
  return TRUE;
}

// WebKit reports a load that a newer load replaced as cancelled, after the newer one has been
// asked for. Nothing failed there: the view is already on its way to the newer page, whose own
// failure, if any, comes separately. That end usually comes while the newer load is under way;
// on a busy machine it can come first, with nothing under way yet, before WebKit reports the newer
// load started. A cancellation the view caused (a stop) is not asked about here.
bool WebKitView::endsReplacedLoad(WebKitWebView* view, const GError* error) const {
  return isCancellation(error) && (webkit_web_view_is_loading(view) || !startedSinceAsked_);
}

gboolean WebKitView::onDecidePolicy(WebKitWebView*, WebKitPolicyDecision* decision,
                                    WebKitPolicyDecisionType type) {
  WebViewEvents* delegate = events_;
  // Responses keep WebKit's own handling. A link aimed at a new window is asked about here
  // first and only reaches create when allowed.
  if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE || !delegate) return FALSE;
  WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(
      WEBKIT_NAVIGATION_POLICY_DECISION(decision));
  auto reply = std::make_shared<PolicyReply>(decision);
  delegate->webViewDecidePolicyForNavigationAction(
      describe(action, type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION),
      [reply](NavigationPolicy policy) { reply->answer(policy); });
  return TRUE;
}

GtkWidget* WebKitView::onCreate(WebKitWebView*, WebKitNavigationAction* action) {
  if (events_)
    events_->webViewCreateWebViewForNavigationAction(describe(action, /*newWindow=*/true));
  return nullptr;  // never a second web view
}

gboolean WebKitView::onScriptDialog(WebKitWebView*, WebKitScriptDialog* dialog) {
  // Confirm, prompt and before-unload dialogs keep WebKit's own.
  if (webkit_script_dialog_get_dialog_type(dialog) != WEBKIT_SCRIPT_DIALOG_ALERT || !events_)
    return FALSE;
  auto reference = std::make_shared<ScriptDialogReference>(dialog);
  events_->webViewRunJavaScriptAlertPanel(webkit_script_dialog_get_message(dialog),
                                          [reference] { reference->release(); });
  return TRUE;
}

void WebKitView::setBackground(const Color& color) {
  const GdkRGBA rgba{color.red, color.green, color.blue, color.alpha};
  webkit_web_view_set_background_color(view_.get(), &rgba);
}

void WebKitView::loadAsked(LoadTicket load) {
  load_ = load;
  startedSinceAsked_ = false;
  failureReportedAtDeadline_ = false;
  endStop();
}

void WebKitView::showHTML(const std::string& html, LoadTicket load) {
  loadAsked(load);
  commitDeadline_.remove();
  webkit_web_view_load_html(view_.get(), html.c_str(), nullptr);
}

void WebKitView::loadRequest(const HttpRequest& request, LoadTicket load) {
  loadAsked(load);
  auto uriRequest =
      GObjectPtr<WebKitURIRequest>::adopt(webkit_uri_request_new(request.url.c_str()));
  SoupMessageHeaders* headers = webkit_uri_request_get_http_headers(uriRequest.get());
  if (request.ignoreLocalCache && headers) {
    // WebKit has no per-request cache policy; these make its caches go back to the server.
    soup_message_headers_replace(headers, "Cache-Control", "no-cache");
    soup_message_headers_replace(headers, "Pragma", "no-cache");
  }
  webkit_web_view_load_request(view_.get(), uriRequest.get());
  watchCommit(request.timeoutSeconds);
}

void WebKitView::stopLoading() {
  commitDeadline_.remove();
  stop(Stopper::Shell);
}

void WebKitView::stop(Stopper by) {
  stop_ = PendingStop{by, g_get_monotonic_time()};
  webkit_web_view_stop_loading(view_.get());
  armStopDeadline(kStopReportMilliseconds);
}

void WebKitView::armStopDeadline(guint milliseconds) {
  stopDeadline_ = SourceHandle(
      addSource(SourceTime::afterMilliseconds(milliseconds), [this] { onStopDeadline(); }));
}

void WebKitView::onStopDeadline() {
  stopDeadline_.forget();
  if (!stop_) return;
  const auto waited = static_cast<guint>((g_get_monotonic_time() - stop_->askedAt) / 1000);
  if (startedSinceAsked_ && waited < kStopLimitMilliseconds) {
    armStopDeadline(kStopLimitMilliseconds - waited);
    return;
  }
  reportStopEnd();
}

void WebKitView::onLoadingChanged(WebKitWebView* view, GParamSpec*) {
  if (!stop_ || webkit_web_view_is_loading(view) || stopReport_.active()) return;
  // A finish or failure sent with this change comes right after it and reports first.
  stopReport_ = SourceHandle(addSource(SourceTime::idle(G_PRIORITY_DEFAULT), [this] {
    stopReport_.forget();
    if (stop_) reportStopEnd();
  }));
}

void WebKitView::reportStopEnd() {
  const Stopper by = stop_ ? stop_->by : Stopper::Shell;
  endStop();
  if (by == Stopper::CommitDeadline) failureReportedAtDeadline_ = true;
  if (!events_) return;
  if (by == Stopper::Shell)
    events_->webViewDidStopLoading(load_);
  else
    events_->webViewDidFailProvisionalNavigation(load_, {kStoppedLoadText, false});
}

void WebKitView::endStop() {
  stop_.reset();
  stopDeadline_.remove();
  stopReport_.remove();
}

void WebKitView::watchCommit(double seconds) {
  const auto milliseconds = static_cast<guint>(std::lround(std::max(0.0, seconds) * 1000));
  commitDeadline_ = SourceHandle(
      addSource(SourceTime::afterMilliseconds(milliseconds), [this] { onCommitDeadline(); }));
}

void WebKitView::onCommitDeadline() {
  commitDeadline_.forget();
  // Stopped, the load fails through load-failed like any other; one WebKit stays silent about
  // (its web process had not begun it) the view reports as failed, as it reports the shell's stop.
  if (webkit_web_view_is_loading(view_.get())) stop(Stopper::CommitDeadline);
}

void WebKitView::reloadBypassingCache() {
  webkit_web_view_reload_bypass_cache(view_.get());
}

void WebKitView::runScript(const std::string& script) {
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
