// Placeholder until the health probe is built.
#include "platform/gtk/http_client.h"

namespace vonel::platform::gtk {
void SoupHttpClient::get(const HttpRequest&, std::function<void(HttpResponse)> completion) {
  completion({false, 0, std::string("not built")});
}
}  // namespace vonel::platform::gtk
