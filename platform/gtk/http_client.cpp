#include "platform/gtk/http_client.h"

#include <algorithm>
#include <cmath>
#include <memory>
#include <string>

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

  // libsoup's own time-out counts whole seconds; the deadline cancels the request instead.
  void start(SoupSession* session, double timeoutSeconds) {
    const auto milliseconds = static_cast<guint>(std::lround(std::max(0.0, timeoutSeconds) * 1000));
    deadline_ = SourceHandle(g_timeout_add(milliseconds, &GetCall::onDeadline, this));
    soup_session_send_async(session, message_.get(), G_PRIORITY_DEFAULT, cancellable_.get(),
                            &GetCall::onSent, this);
  }

 private:
  static gboolean onDeadline(gpointer data) {
    auto* call = static_cast<GetCall*>(data);
    call->deadline_.forget();
    call->timedOut_ = true;
    g_cancellable_cancel(call->cancellable_.get());
    return G_SOURCE_REMOVE;
  }

  static void onSent(GObject* source, GAsyncResult* result, gpointer data) {
    std::unique_ptr<GetCall> call(static_cast<GetCall*>(data));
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
    GCancellable* cancellable = call->cancellable_.get();
    g_input_stream_close_async(stream.get(), G_PRIORITY_DEFAULT, cancellable, &GetCall::onClosed,
                               call.release());
  }

  static void onClosed(GObject* source, GAsyncResult* result, gpointer data) {
    std::unique_ptr<GetCall> call(static_cast<GetCall*>(data));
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
  SourceHandle deadline_;  // removed with the call
  bool timedOut_ = false;
};

}  // namespace

SoupSession* SoupHttpClient::session() {
  // Made on first use, on the main thread, whose main context then serves it.
  if (!session_) session_ = GObjectPtr<SoupSession>::adopt(soup_session_new());
  return session_.get();
}

void SoupHttpClient::get(const HttpRequest& request, std::function<void(HttpResponse)> completion) {
  auto message = GObjectPtr<SoupMessage>::adopt(soup_message_new("GET", request.url.c_str()));
  if (!message) {
    completion({false, 0, std::string("unsupported URL")});
    return;
  }
  auto* call = new GetCall(std::move(completion), std::move(message));
  call->start(session(), request.timeoutSeconds);
}

}  // namespace vonel::platform::gtk
