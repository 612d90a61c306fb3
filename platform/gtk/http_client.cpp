#include "platform/gtk/http_client.h"

#include <algorithm>
#include <cmath>
#include <memory>
#include <string>

#include "platform/gtk/c_callback.h"

namespace vonel::platform::gtk {

namespace {

constexpr const char* kTimedOutText = "The request timed out.";

// One request in flight. It lives until the response stream has been closed, and reports
// exactly once: when the headers arrive, on a transport error, or at the deadline.
class GetCall {
 public:
  GetCall(std::function<void(HttpResponse)> completion, GObjectPtr<SoupMessage> message)
      : completion_(std::move(completion)),
        message_(std::move(message)),
        cancellable_(GObjectPtr<GCancellable>::adopt(g_cancellable_new())) {}

  ~GetCall() {
    if (leftHandler_) g_signal_handler_disconnect(message_.get(), leftHandler_);
  }
  GetCall(const GetCall&) = delete;
  GetCall& operator=(const GetCall&) = delete;

  // libsoup's own time-out counts whole seconds; the deadline cancels the request instead. It
  // counts from when the request has left (a busy main loop may send it late), and from now for
  // one that never leaves. The pending request owns the call; the deadline and the signal
  // handler, removed with the call, borrow it.
  static void start(std::unique_ptr<GetCall> call, SoupSession* session, double timeoutSeconds) {
    using Sent = CCallback<&GetCall::onSent>;
    call->context_ = g_main_context_get_thread_default();
    call->timeoutMilliseconds_ =
        static_cast<guint>(std::lround(std::max(0.0, timeoutSeconds) * 1000));
    call->armDeadline();
    call->leftHandler_ =
        connectBorrowed<&GetCall::onLeft>(call->message_.get(), "wrote-headers", *call);
    SoupMessage* message = call->message_.get();
    GCancellable* cancellable = call->cancellable_.get();
    soup_session_send_async(session, message, G_PRIORITY_DEFAULT, cancellable, Sent::call,
                            Sent::handOver(std::move(call)));
  }

 private:
  // A source on the client's context, removed with its handle.
  template <class F>
  SourceHandle onClientContext(SourceTime when, F callable) {
    return SourceHandle(addSource(when, std::move(callable), context_), context_);
  }

  void armDeadline() {
    deadline_ = onClientContext(SourceTime::afterMilliseconds(timeoutMilliseconds_),
                                [this] { onDeadline(); });
  }

  void onLeft(SoupMessage*) {
    if (!timedOut_ && deadline_.active()) armDeadline();
  }

  void onDeadline() {
    deadline_.forget();
    // Not at once: an answer that has arrived by now is read first, since the loop runs
    // every ready source of default priority before one of low priority.
    deadlinePassed_ =
        onClientContext(SourceTime::idle(G_PRIORITY_LOW), [this] { onDeadlinePassed(); });
  }

  void onDeadlinePassed() {
    deadlinePassed_.forget();
    timedOut_ = true;
    g_cancellable_cancel(cancellable_.get());
  }

  static void onSent(std::unique_ptr<GetCall> call, GObject* source, GAsyncResult* result) {
    GError* error = nullptr;
    auto stream = GObjectPtr<GInputStream>::adopt(
        soup_session_send_finish(SOUP_SESSION(source), result, &error));
    GErrorPtr owned(error);
    if (!stream) {
      call->finish({false, 0, call->timedOut_ ? kTimedOutText : owned->message});
      return;
    }
    call->finish(
        {true, static_cast<int>(soup_message_get_status(call->message_.get())), std::nullopt});
    // The body is not wanted. Closing reads what is left of it without blocking the main loop;
    // the deadline still bounds that, and the call lives until it is done.
    using Closed = CCallback<&GetCall::onClosed>;
    GCancellable* cancellable = call->cancellable_.get();
    g_input_stream_close_async(stream.get(), G_PRIORITY_DEFAULT, cancellable, Closed::call,
                               Closed::handOver(std::move(call)));
  }

  static void onClosed(std::unique_ptr<GetCall>, GObject* source, GAsyncResult* result) {
    GError* error = nullptr;
    g_input_stream_close_finish(G_INPUT_STREAM(source), result, &error);
    GErrorPtr owned(error);
  }

  void finish(HttpResponse response) {
    if (!completion_) return;
    auto completion = std::move(completion_);
    completion_ = nullptr;
    completion(std::move(response));
  }

  std::function<void(HttpResponse)> completion_;
  GObjectPtr<SoupMessage> message_;
  GObjectPtr<GCancellable> cancellable_;
  GMainContext* context_ = nullptr;  // the client's, which outlives every call
  guint timeoutMilliseconds_ = 0;
  gulong leftHandler_ = 0;
  SourceHandle deadline_;        // removed with the call
  SourceHandle deadlinePassed_;  // likewise
  bool timedOut_ = false;
};

}  // namespace

SoupHttpClient::SoupHttpClient()
    : context_(g_main_context_new()), loop_(g_main_loop_new(context_.get(), FALSE)) {
  std::future<void> sessionMade = sessionMade_.get_future();
  thread_ = g_thread_new("vonel-http", &SoupHttpClient::serve, this);
  // GLib 2.74 can deadlock when two threads first use the same GIO types, one of them inside a
  // class initialiser (making the session here, connecting the session bus on the main thread):
  // the session's types are registered before the main thread goes on.
  sessionMade.wait();
}

SoupHttpClient::~SoupHttpClient() {
  // Through the loop itself: a quit asked before the thread runs the loop would be lost.
  GMainLoop* loop = loop_.get();
  addSource(
      SourceTime::idle(G_PRIORITY_HIGH), [loop] { g_main_loop_quit(loop); }, context_.get());
  g_thread_join(thread_);
}

gpointer SoupHttpClient::serve(gpointer data) {
  auto& self = *static_cast<SoupHttpClient*>(data);
  GMainContext* context = self.context_.get();
  g_main_context_push_thread_default(context);
  self.session_ = GObjectPtr<SoupSession>::adopt(soup_session_new());
  // Only the engine on the loopback address is ever asked, which no proxy may stand between.
  // Without a resolver the first probe also skips loading the desktop's proxy modules (libproxy,
  // its settings), which held it back by tens of milliseconds at start-up.
  soup_session_set_proxy_resolver(self.session_.get(), nullptr);
  self.sessionMade_.set_value();
  g_main_loop_run(self.loop_.get());
  // Requests still under way end as cancelled; their completions run before the thread ends.
  const auto runReadySources = [context] {
    while (g_main_context_iteration(context, FALSE)) {
    }
  };
  runReadySources();
  soup_session_abort(self.session_.get());
  runReadySources();
  self.session_.reset();
  g_main_context_pop_thread_default(context);
  return nullptr;
}

void SoupHttpClient::get(const HttpRequest& request, std::function<void(HttpResponse)> completion) {
  auto message = GObjectPtr<SoupMessage>::adopt(soup_message_new("GET", request.url.c_str()));
  if (!message) {
    completion({false, 0, std::string("unsupported URL")});
    return;
  }
  auto call = std::make_unique<GetCall>(std::move(completion), std::move(message));
  const double timeoutSeconds = request.timeoutSeconds;
  addSource(
      SourceTime::idle(G_PRIORITY_DEFAULT),
      [this, call = std::move(call), timeoutSeconds]() mutable {
        GetCall::start(std::move(call), session_.get(), timeoutSeconds);
      },
      context_.get());
}

}  // namespace vonel::platform::gtk
