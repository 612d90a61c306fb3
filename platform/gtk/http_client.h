#pragma once

#include "platform/platform.h"

namespace vonel::platform::gtk {

class SoupHttpClient : public HttpClient {
 public:
  void get(const HttpRequest& request, std::function<void(HttpResponse)> completion) override;
};

}  // namespace vonel::platform::gtk
