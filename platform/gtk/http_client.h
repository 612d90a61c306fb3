// HTTP probes through libsoup 3.
#pragma once

#include <libsoup/soup.h>

#include "platform/gtk/gobject_ptr.h"
#include "platform/platform.h"

namespace vonel::platform::gtk {

// One session for every request, with no cache attached, so each request reaches the network.
// Completions run on the main thread.
class SoupHttpClient : public HttpClient {
 public:
  void get(const HttpRequest& request, std::function<void(HttpResponse)> completion) override;

 private:
  SoupSession* session();

  GObjectPtr<SoupSession> session_;
};

}  // namespace vonel::platform::gtk
