// The HTTP client against a small server in the test. It answers on a thread of its own: no test
// here ever runs the default main context, so an answer that needed the main thread (busy building
// the window, or blocked while WebKit starts its processes) would never come.
#include "platform/gtk/http_client.h"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "tests/support/page_server.h"

namespace vonel::platform::gtk {
namespace {

using vonel::testing::PageServer;

// Far more than a loopback answer needs, even on a loaded machine.
constexpr auto kAnswerWait = std::chrono::seconds(10);

// The one answer of a request; the wait ends when it comes.
class Answer {
 public:
  std::function<void(HttpResponse)> completion() {
    return [this](HttpResponse response) { promise_.set_value(std::move(response)); };
  }
  std::optional<HttpResponse> wait() {
    auto future = promise_.get_future();
    if (future.wait_for(kAnswerWait) != std::future_status::ready) return std::nullopt;
    return future.get();
  }

 private:
  std::promise<HttpResponse> promise_;
};

struct Case {
  const char* what;
  std::string url;
  double timeoutSeconds;
  bool isHttp;
  int statusCode;
  std::optional<std::string> error;  // the exact text where it is Vonel's own
  bool anyError;
};

TEST(SoupHttpClient, EachRequestIsAnsweredOnceWithoutTheMainLoop) {
  PageServer server;
  SoupHttpClient client;
  const Case cases[] = {
      {"an answer", server.url("/page"), 5, true, 200, std::nullopt, false},
      {"an answer that is not OK", server.url("/unavailable"), 5, true, 503, std::nullopt, false},
      {"a refused connection", PageServer::refusedURL(), 5, false, 0, std::nullopt, true},
      {"no answer within the time-out", server.url("/slow"), 0.3, false, 0,
       "The request timed out.", true},
      {"an address that is no URL", "not a url", 5, false, 0, "unsupported URL", true},
  };
  for (const auto& expected : cases) {
    SCOPED_TRACE(expected.what);
    Answer answer;
    client.get({expected.url, expected.timeoutSeconds, true}, answer.completion());
    const auto response = answer.wait();
    ASSERT_TRUE(response.has_value());
    EXPECT_EQ(response->isHttp, expected.isHttp);
    EXPECT_EQ(response->statusCode, expected.statusCode);
    EXPECT_EQ(response->error.has_value(), expected.anyError);
    if (expected.error) {
      EXPECT_EQ(response->error, expected.error);
    }
  }
}

TEST(SoupHttpClient, RequestsAskedTogetherAreEachAnswered) {
  PageServer server;
  SoupHttpClient client;
  Answer slow;
  Answer quick;
  client.get({server.url("/slow"), 0.5, true}, slow.completion());
  client.get({server.url("/page"), 5, true}, quick.completion());
  const auto quickResponse = quick.wait();
  ASSERT_TRUE(quickResponse.has_value());
  EXPECT_EQ(quickResponse->statusCode, 200);
  const auto slowResponse = slow.wait();
  ASSERT_TRUE(slowResponse.has_value());
  EXPECT_EQ(slowResponse->error, std::optional<std::string>("The request timed out."));
}

TEST(SoupHttpClient, ARequestUnderWayEndsWhenTheClientGoes) {
  PageServer server;
  Answer answer;
  {
    SoupHttpClient client;
    client.get({server.url("/slow"), 60, true}, answer.completion());
    // Until the server holds the request, so it is truly under way when the client goes.
    for (int tries = 0; server.slowRequests() == 0 && tries < 1000; ++tries)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_EQ(server.slowRequests(), 1);
  }
  const auto response = answer.wait();
  ASSERT_TRUE(response.has_value());
  EXPECT_FALSE(response->isHttp);
  EXPECT_TRUE(response->error.has_value());
}

}  // namespace
}  // namespace vonel::platform::gtk
