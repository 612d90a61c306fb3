#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "tests/unit/fake_platform.h"
#include "web/page_state.h"

namespace vonel {
namespace {

using testing::EventLog;
using testing::FakeMainQueue;
using testing::FakeWebView;

// PageState on its own, the view's reports played by hand: which engine requests reach the view.
struct PageStateFixture : ::testing::Test {
  void SetUp() override {
    view->htmlFinishes = false;
    page->attach(view);
  }
  void statusPage() { page->showStatus("status"); }
  void load(const std::string& url) { page->load({url}); }
  void finished() { page->finished(view->lastLoad); }
  std::vector<std::string> requested() const {
    std::vector<std::string> urls;
    for (const auto& request : view->requestLoads) urls.push_back(request.url);
    return urls;
  }

  EventLog events;
  FakeMainQueue queue;
  std::shared_ptr<FakeWebView> view = std::make_shared<FakeWebView>(events, queue);
  std::shared_ptr<web::PageState> page = std::make_shared<web::PageState>(queue);
};

TEST_F(PageStateFixture, AWaitingRequestWhoseTurnComesWhileANewerStatusPageLoadsWaitsForIt) {
  statusPage();
  load("/a");
  finished();  // the first page's end: the request's turn is queued
  statusPage();
  load("/b");
  queue.runUntilIdle();  // the turn comes while the newer page still loads
  EXPECT_TRUE(requested().empty()) << "two loads in flight: WebKit may keep the older";
  EXPECT_TRUE(page->statusPageShowing());
  finished();
  queue.runUntilIdle();
  EXPECT_EQ(requested(), std::vector<std::string>{"/b"});
  EXPECT_TRUE(page->statusPageShowing()) << "until the engine page finishes";
  finished();
  EXPECT_FALSE(page->statusPageShowing());
}

TEST_F(PageStateFixture, TheNewestRequestWins) {
  struct Case {
    const char* name;
    bool pageEndsBetween;  // the status page ends between the two requests
  };
  for (const Case c : {Case{"both asked while the page loads", false},
                       Case{"the second asked before the first's turn", true}}) {
    SCOPED_TRACE(c.name);
    view->requestLoads.clear();
    statusPage();
    load("/old");
    if (c.pageEndsBetween) finished();
    load("/new");
    if (!c.pageEndsBetween) finished();
    queue.runUntilIdle();
    EXPECT_EQ(requested(), std::vector<std::string>{"/new"});
  }
}

}  // namespace
}  // namespace vonel
