// The web view on a display of the test's own (Xvfb), with a real web process and a small HTTP
// server in the test: every end of a navigation is reported once, under the ticket of the load the
// shell asked last, and a load that a newer one replaced is no failure.
#include "platform/gtk/web_view.h"

#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <mutex>
#include <string>
#include <vector>

#include "tests/gtk/main_loop.h"
#include "tests/support/page_server.h"

namespace vonel::platform::gtk {
namespace {

using testing::PageServer;

// A web process starts in well under a second; a loaded machine gets much more.
constexpr guint kLoopSeconds = 30;

// An Xvfb for this test process, started once and ended at exit; GTK is set up on it.
class Display {
 public:
  static bool ready() {
    static Display display;
    return display.ready_;
  }

 private:
  Display() {
    int pipeFds[2];
    if (::pipe(pipeFds) != 0) return;
    pid_ = ::fork();
    if (pid_ == 0) {
      ::close(pipeFds[0]);
      const std::string fd = std::to_string(pipeFds[1]);
      ::execlp("Xvfb", "Xvfb", "-displayfd", fd.c_str(), "-nolisten", "tcp", "-screen", "0",
               "1024x768x24", static_cast<char*>(nullptr));
      ::_exit(127);
    }
    ::close(pipeFds[1]);
    std::string number;
    char c;
    while (::read(pipeFds[0], &c, 1) == 1 && c != '\n') number += c;
    ::close(pipeFds[0]);
    if (number.empty()) return;
    ::setenv("DISPLAY", (":" + number).c_str(), 1);
    ::setenv("GDK_BACKEND", "x11", 1);
    ::setenv("NO_AT_BRIDGE", "1", 1);
    ready_ = gtk_init_check(nullptr, nullptr);
  }
  ~Display() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGTERM);
    ::waitpid(pid_, nullptr, 0);
  }

  pid_t pid_ = -1;
  bool ready_ = false;
};

// Every report of the view, in order, as "kind serial".
class Reports : public WebViewEvents {
 public:
  std::vector<std::string> seen;
  // Each failure's text, in order, for the message of a test that fails.
  std::vector<std::string> failures;

  void webViewDidFinishNavigation(LoadTicket load) override { add("finished", load); }
  void webViewDidFailNavigation(LoadTicket load, const NavigationError& error) override {
    add("failed", load, error);
  }
  void webViewDidFailProvisionalNavigation(LoadTicket load, const NavigationError& error) override {
    add("failed early", load, error);
  }
  void webViewDidStopLoading(LoadTicket load) override { add("stopped", load); }
  void webViewWebContentProcessDidTerminate() override { seen.push_back("process ended"); }
  void webViewUserActed() override {}
  void webViewDidCommitNavigation() override {}
  void webViewContentConfinementFound(const ContentConfinement&) override {}
  void webViewDecidePolicyForNavigationAction(
      const NavigationAction&, std::function<void(NavigationPolicy)> decide) override {
    decide(NavigationPolicy::Allow);
  }
  void webViewCreateWebViewForNavigationAction(const NavigationAction&) override {}
  void webViewRunJavaScriptAlertPanel(const std::string&, std::function<void()> done) override {
    done();
  }

 private:
  void add(const char* kind, LoadTicket load) {
    seen.push_back(std::string(kind) + " " + std::to_string(load.serial));
  }
  void add(const char* kind, LoadTicket load, const NavigationError& error) {
    add(kind, load);
    failures.push_back(seen.back() + ": " + error.localizedDescription +
                       (error.interruptedByPolicy ? " (policy)" : ""));
  }
};

class WebViewTickets : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!Display::ready()) GTEST_FAIL() << "no Xvfb display for the web view";
    window_ = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_default_size(GTK_WINDOW(window_), 400, 300);
    view_ = std::make_unique<WebKitView>(WebViewConfiguration{});
    view_->setEventHandler(&reports_);
    gtk_container_add(GTK_CONTAINER(window_), view_->widget());
    gtk_widget_show(window_);
  }
  void TearDown() override {
    if (HasFailure())
      ADD_FAILURE() << "failures reported: " << ::testing::PrintToString(reports_.failures);
    view_.reset();
    if (window_) gtk_widget_destroy(window_);
  }

  // Runs the main loop until the view has made `count` reports, then a little longer so a report
  // too many would be seen too.
  std::vector<std::string> reportsAfter(size_t count) {
    EXPECT_TRUE(iterateUntil([&] { return reports_.seen.size() >= count; }, kLoopSeconds))
        << ::testing::PrintToString(reports_.seen);
    const gint64 settle = g_get_monotonic_time() + 300 * 1000;
    iterateUntil([&] { return g_get_monotonic_time() >= settle; }, 1);
    return std::exchange(reports_.seen, {});
  }

  HttpRequest request(const std::string& path, double timeoutSeconds = 20) {
    return {server_.url(path), timeoutSeconds, false};
  }

  PageServer server_;
  Reports reports_;
  GtkWidget* window_ = nullptr;
  std::unique_ptr<WebKitView> view_;
};

TEST_F(WebViewTickets, EachEndIsReportedOnceUnderTheTicketOfTheLoadAskedLast) {
  using Seen = std::vector<std::string>;

  view_->showHTML("<p>status</p>", LoadTicket{1});
  EXPECT_EQ(reportsAfter(1), Seen{"finished 1"});

  view_->loadRequest(request("/page"), LoadTicket{2});
  EXPECT_EQ(reportsAfter(1), Seen{"finished 2"});

  // Replaced before it answered: its cancellation is no failure, the newer load's end is the one.
  view_->loadRequest(request("/slow"), LoadTicket{3});
  ASSERT_TRUE(iterateUntil([&] { return server_.slowRequests() == 1; }, kLoopSeconds));
  view_->loadRequest(request("/page"), LoadTicket{4});
  EXPECT_EQ(reportsAfter(1), Seen{"finished 4"});

  // The page's own navigation belongs to the load that brought the page.
  view_->runScript("location.href = '" + server_.url("/page?again") + "'");
  EXPECT_EQ(reportsAfter(1), Seen{"finished 4"});

  view_->loadRequest({PageServer::refusedURL(), 20, false}, LoadTicket{5});
  EXPECT_EQ(reportsAfter(1), Seen{"failed early 5"});

  // Not committed within its time-out: stopped by the view, and failed like any other load.
  view_->loadRequest(request("/slow", 0.5), LoadTicket{6});
  EXPECT_EQ(reportsAfter(1), Seen{"failed early 6"});

  // Stopped at its deadline before WebKit reported it started: still its own failure. (Not to
  // the test's server, which a connection stopped before its request would hold.)
  view_->loadRequest({PageServer::refusedURL(), 0, false}, LoadTicket{7});
  EXPECT_EQ(reportsAfter(1), Seen{"failed early 7"});
  // The status page that the shell shows next replaces it, and is reported as its own.
  view_->showHTML("<p>status</p>", LoadTicket{8});
  EXPECT_EQ(reportsAfter(1), Seen{"finished 8"});
}

TEST_F(WebViewTickets, AStopIsReportedOnceAsAStopForLoadsAtEveryStage) {
  using Seen = std::vector<std::string>;

  // Stopped before its web process began it: WebKit reports nothing, the view does.
  view_->showHTML("<p>status</p>", LoadTicket{1});
  view_->stopLoading();
  EXPECT_EQ(reportsAfter(1), Seen{"stopped 1"});

  // Under way, waiting for the server.
  view_->loadRequest(request("/slow"), LoadTicket{2});
  ASSERT_TRUE(iterateUntil([&] { return server_.slowRequests() == 1; }, kLoopSeconds));
  view_->stopLoading();
  EXPECT_EQ(reportsAfter(1), Seen{"stopped 2"});

  // The next load is reported as its own, not as the stopped one.
  view_->loadRequest(request("/page"), LoadTicket{3});
  EXPECT_EQ(reportsAfter(1), Seen{"finished 3"});
}

}  // namespace
}  // namespace vonel::platform::gtk
