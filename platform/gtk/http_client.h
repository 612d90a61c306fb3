// HTTP probes through libsoup 3.
#pragma once

#include <libsoup/soup.h>

#include <future>

#include "platform/gtk/gobject_ptr.h"
#include "platform/platform.h"

namespace vonel::platform::gtk {

// One session for every request, with no cache attached, so each request reaches the network.
// The session lives on a thread of its own with its own main context: a request leaves and its
// answer is read while the main thread is busy (building the window, or blocked while WebKit
// starts its sandboxed processes). Completions run on that thread.
class SoupHttpClient : public HttpClient {
 public:
  SoupHttpClient();
  ~SoupHttpClient() override;
  SoupHttpClient(const SoupHttpClient&) = delete;
  SoupHttpClient& operator=(const SoupHttpClient&) = delete;

  void get(const HttpRequest& request, std::function<void(HttpResponse)> completion) override;

 private:
  static gpointer serve(gpointer self);

  CHandle<GMainContext, g_main_context_unref> context_;
  CHandle<GMainLoop, g_main_loop_unref> loop_;
  GObjectPtr<SoupSession> session_;  // made, used and dropped on the client's thread only
  std::promise<void> sessionMade_;
  GThread* thread_ = nullptr;
};

}  // namespace vonel::platform::gtk
