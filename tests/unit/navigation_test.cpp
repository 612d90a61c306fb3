/*
 * Tests how the delegate answers the web view's callbacks: which addresses stay in the window,
 * which go to the system's opener and which are dropped with a log line. Most tests announce a
 * press with webViewUserActed, send a navigation decision or a new-window request, then compare
 * opened addresses, log lines and page loads. A hand-over needs both that announcement and the
 * gesture mark on the action itself, and one press pays for one hand-over. Lines about hand-overs
 * dropped for want of a press are gathered, so they appear only after the fake queue advances or a
 * new page commits. Load failures, alerts and the URL helpers are covered too.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <sstream>

#include "app/app_delegate.h"
#include "tests/unit/fake_platform.h"
#include "web/navigation_policy.h"
#include "web/status_page.h"
#include "web/url_parts.h"

namespace vonel {
namespace {

using platform::NavigationPolicy;
using testing::FakePlatform;

// The defaults describe a GET that a page starts by itself in the same window. Tests name only
// what differs, and designated initialisers must follow this field order.
struct ActionTraits {
  bool pressed = false;
  bool newWindow = false;
  std::string method = "GET";
};

// A nullopt address stands for an action that carries no URL, which is different from an empty
// string.
platform::NavigationAction action(const std::optional<std::string>& url, ActionTraits traits = {}) {
  platform::NavigationAction described;
  described.url = url;
  described.userGesture = traits.pressed;
  described.newWindow = traits.newWindow;
  described.httpMethod = traits.method;
  return described;
}

// The constructor body runs after the members below are initialised, so app is ready for
// setupWindow. Events from building the window are then cleared, leaving each test only its own.
struct NavigationFixture : ::testing::Test {
  NavigationFixture() {
    app->setupWindow();
    platform.events.clear();
  }

  // Refers to the view created last, so it is valid only after setupWindow, which the constructor
  // has called.
  testing::FakeWebView& view() { return *platform.windows.lastWebView; }

  // The messages of the log lines written so far, without their time stamps.
  std::vector<std::string> logMessages() const {
    std::vector<std::string> messages;
    std::istringstream lines(testing::readFile(logPath));
    for (std::string line; std::getline(lines, line);) {
      // Cuts at the first "] ", which ends the stamp, so a later one inside the message survives.
      // A stamped "didFinish url=nil" comes back as just that text, and a line without a stamp is
      // kept whole.
      const auto end = line.find("] ");
      messages.push_back(end == std::string::npos ? line : line.substr(end + 2));
    }
    return messages;
  }

  testing::TempDir dir;
  std::string logPath = dir.path() + "/vonel_app.log";
  FakePlatform platform;
  std::shared_ptr<AppDelegate> app = std::make_shared<AppDelegate>(platform, logPath);
};

TEST_F(NavigationFixture, PolicyKeepsOnlyLoopbackWebPagesInTheWindow) {
  struct Case {
    std::optional<std::string> url;
    NavigationPolicy expected;
    bool handedOver;
  };
  const Case cases[] = {
      {"http://127.0.0.1:18765/", NavigationPolicy::Allow, false},
      {"http://localhost:8080/reports/daily?day=1", NavigationPolicy::Allow, false},
      {"https://127.0.0.1/", NavigationPolicy::Allow, false},
      {"HTTP://127.0.0.1/", NavigationPolicy::Allow, false},
      {"http://user@127.0.0.1:18765/x", NavigationPolicy::Allow, false},
      {"http://example.com/news", NavigationPolicy::Cancel, true},
      {"https://192.168.1.20:18765/", NavigationPolicy::Cancel, true},
      {"http://LOCALHOST/", NavigationPolicy::Cancel, true},
      {"http://127.0.0.1.example.com/", NavigationPolicy::Cancel, true},
      {"http://127.0.0.1@example.com/", NavigationPolicy::Cancel, true},
      {"http://[::1]:18765/", NavigationPolicy::Cancel, true},
      {"http:///no-host", NavigationPolicy::Cancel, true},
      {"https:no-authority", NavigationPolicy::Cancel, true},
      {"MailTo:someone@example.com", NavigationPolicy::Cancel, true},
      {"about:blank", NavigationPolicy::Allow, false},
      {"data:text/html,<p>hi</p>", NavigationPolicy::Allow, false},
      {"blob:http://127.0.0.1:18765/0b1c", NavigationPolicy::Allow, false},
      {"javascript:void(0)", NavigationPolicy::Allow, false},
      {"/relative/without/scheme", NavigationPolicy::Allow, false},
      {std::nullopt, NavigationPolicy::Allow, false},
      // Schemes the web view cannot show are cancelled and reach no handler either.
      {"file:///etc/hosts", NavigationPolicy::Cancel, false},
      {"apt:evil-package", NavigationPolicy::Cancel, false},
      {"ssh://attacker.example/", NavigationPolicy::Cancel, false},
      {"FILE:///etc/passwd", NavigationPolicy::Cancel, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url.value_or("(no URL)"));
    platform.events.clear();
    platform.urls.opened.clear();
    int decisions = 0;
    // A fresh press for each case, since a case that hands its address over uses one up and the
    // next would be refused.
    app->webViewUserActed();
    app->webViewDecidePolicyForNavigationAction(action(c.url, {.pressed = true}),
                                                [&](NavigationPolicy policy) {
                                                  ++decisions;
                                                  EXPECT_EQ(policy, c.expected);
                                                  platform.events.add("decided");
                                                });
    // The engine waits for its answer, so the handler must run exactly once on each path, whether
    // the address is allowed, handed over or refused.
    EXPECT_EQ(decisions, 1);
    if (c.handedOver) {
      // The address goes out first, then the navigation is cancelled.
      EXPECT_EQ(platform.events.all(),
                (std::vector<std::string>{"urlOpener.openExternally " + *c.url, "decided"}));
    } else {
      EXPECT_TRUE(platform.urls.opened.empty());
    }
    EXPECT_TRUE(view().htmlLoads.empty());
  }
}

TEST(UrlParts, SchemeAndHostAsAWebEngineReadsThem) {
  struct Case {
    std::string url;
    std::optional<std::string> scheme, host;
  };
  const Case cases[] = {
      {"http://127.0.0.1:18765/path", "http", "127.0.0.1"},
      {"HTTPS://Example.COM", "HTTPS", "Example.COM"},
      {"http://a:b@host:1/x", "http", "host"},
      {"http://host?q=a@b", "http", "host"},
      {"http://host#frag@x", "http", "host"},
      {"http://evil.example\\@127.0.0.1/", "http", "evil.example"},
      {"http://[::1]:80/", "http", "::1"},
      {"http:///path", "http", ""},
      {"mailto:a@b.example", "mailto", std::nullopt},
      {"1http://host/", std::nullopt, std::nullopt},
      {"no scheme:x", std::nullopt, std::nullopt},
      {"", std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    EXPECT_EQ(urlScheme(c.url), c.scheme);
    EXPECT_EQ(urlHost(c.url), c.host);
  }
}

TEST_F(NavigationFixture, NewWindowRequestsHandOverOnlyWebAndMailAddresses) {
  // A new-window request sends even a loopback address out, whereas an ordinary navigation to it
  // stays in the window.
  const std::string handedOver[] = {"http://127.0.0.1:18765/page2", "https://example.com/",
                                    "HTTPS://example.com/x", "mailto:someone@example.com"};
  const std::string dropped[] = {"file:///etc/passwd",
                                 "/etc/passwd",
                                 "evil.sh",
                                 "evil.desktop",
                                 "apt:evil",
                                 "ssh://h/",
                                 "javascript:alert(1)",
                                 "data:text/html,<p>x</p>",
                                 "about:blank"};
  // Each after a press of its own; refused schemes use up none.
  const auto clicked = [&](const std::optional<std::string>& url) {
    app->webViewUserActed();
    app->webViewCreateWebViewForNavigationAction(action(url, {.pressed = true, .newWindow = true}));
  };
  for (const auto& url : handedOver) clicked(url);
  for (const auto& url : dropped) clicked(url);
  // A request without an address opens nothing and adds no log line, as the expected lists below
  // show.
  clicked(std::nullopt);
  EXPECT_EQ(platform.urls.opened,
            std::vector<std::string>(std::begin(handedOver), std::end(handedOver)));
  std::vector<std::string> expectedLog;
  for (const auto& url : dropped) expectedLog.push_back("not handed over: " + url);
  EXPECT_EQ(logMessages(), expectedLog);
  EXPECT_TRUE(view().htmlLoads.empty());
  // The existing view must not load the requested address in place of the window that was asked
  // for.
  EXPECT_TRUE(view().requestLoads.empty());
}

// Shortens the two callbacks a page can trigger, the decision about a navigation and the creation
// of a window, so tests can mix them in the order an engine reports them.
struct HandOverFixture : NavigationFixture {
  NavigationPolicy decide(const std::string& url, ActionTraits traits = {}) {
    // Starts as Allow, so a returned Cancel proves the handler ran. The handler writes to this
    // local by reference and therefore has to be called before the delegate's method returns.
    NavigationPolicy answer = NavigationPolicy::Allow;
    app->webViewDecidePolicyForNavigationAction(action(url, traits),
                                                [&](NavigationPolicy p) { answer = p; });
    return answer;
  }
  void openWindow(const std::string& url, bool pressed) {
    app->webViewCreateWebViewForNavigationAction(
        action(url, {.pressed = pressed, .newWindow = true}));
  }
};

// What a page does by itself while it loads: frames, a timer, a refresh, a form, a mail link.
// Nothing goes out, the page keeps its address (every answer cancels), and one line counts it.
TEST_F(HandOverFixture, WithoutAPressNothingGoesOutAndOneLinePerPageCountsIt) {
  // Ten frames here, then the timer, mail link, form, popup and refresh make 15, and the summary
  // names only the first address.
  for (int i = 0; i < 10; ++i)
    EXPECT_EQ(decide("https://ads.example/frame" + std::to_string(i)), NavigationPolicy::Cancel);
  EXPECT_EQ(decide("https://example.com/timer"), NavigationPolicy::Cancel);
  EXPECT_EQ(decide("mailto:a@example.com"), NavigationPolicy::Cancel);
  EXPECT_EQ(decide("https://example.com/form", {.method = "POST"}), NavigationPolicy::Cancel);
  openWindow("https://example.com/popup", false);
  // A press that came before, whose engine mark the navigation does not carry, changes nothing.
  app->webViewUserActed();
  // The action has no gesture mark, so the press announced just before does not count for it.
  EXPECT_EQ(decide("https://example.com/refresh"), NavigationPolicy::Cancel);
  EXPECT_TRUE(platform.urls.opened.empty());
  EXPECT_TRUE(logMessages().empty()) << "gathered first";

  // Lets the pending summary come due; the check above shows that nothing is written before then.
  platform.queue.advance(2.0);
  const std::string first = "hand-over without a click or key press dropped: ";
  EXPECT_EQ(
      logMessages(),
      (std::vector<std::string>{first + "15 on this page, first: https://ads.example/frame0"}));
  // Later ones on the same page are told when the page goes; a new page counts afresh.
  decide("https://example.com/late");
  // The commit writes the waiting count of the old page as "1 more", because that page has already
  // had a summary, and resets the count for the next one.
  app->webViewDidCommitNavigation();
  decide("https://example.com/next-page");
  platform.queue.advance(2.0);
  EXPECT_EQ(logMessages(), (std::vector<std::string>{
                               first + "15 on this page, first: https://ads.example/frame0",
                               first + "1 more on this page, first: https://example.com/late",
                               first + "1 on this page, first: https://example.com/next-page"}));
}

TEST_F(HandOverFixture, OnePressAllowsOneHandOver) {
  // One click whose handler calls window.open five times (create, as WebKit reports them).
  app->webViewUserActed();
  // Only w0 goes out; w1 to w4 are the 4 in the summary, which has its own wording, different from
  // the one used when there was no press at all.
  for (int i = 0; i < 5; ++i) openWindow("https://example.com/w" + std::to_string(i), true);
  EXPECT_EQ(platform.urls.opened, std::vector<std::string>{"https://example.com/w0"});
  platform.queue.advance(2.0);
  EXPECT_EQ(logMessages(), (std::vector<std::string>{
                               "hand-over beyond one per click or key press dropped: 4 on this "
                               "page, first: https://example.com/w1"}));

  // The next press allows the next one: a link aimed at a new window, asked about before its
  // creation. The creation of a window its decision allowed is not a second hand-over.
  app->webViewUserActed();
  EXPECT_EQ(decide("http://127.0.0.1:18765/page2", {.pressed = true, .newWindow = true}),
            NavigationPolicy::Allow);
  openWindow("http://127.0.0.1:18765/page2", true);
  // The press was spent on page2, so this address is cancelled and missing from the opened list
  // below, where page2 stands only once.
  EXPECT_EQ(decide("https://example.com/x", {.pressed = true, .newWindow = true}),
            NavigationPolicy::Cancel);
  // A key press, then a link in the window.
  app->webViewUserActed();
  EXPECT_EQ(decide("https://example.com/link", {.pressed = true}), NavigationPolicy::Cancel);
  EXPECT_EQ(platform.urls.opened,
            (std::vector<std::string>{"https://example.com/w0", "http://127.0.0.1:18765/page2",
                                      "https://example.com/link"}));
}

// The engine's "open in browser" link answers 302: WebKit asks again for the redirect, marked
// as the click's. The click's navigation in the window used nothing up, so the redirect goes.
TEST_F(HandOverFixture, AClickedNavigationsRedirectIsTheClicksHandOver) {
  struct Case {
    const char* name;
    bool clicked;
    size_t opened;
  };
  // Both rows get the same two policy answers, Allow then Cancel; only the number of opened
  // addresses tells a click from a script.
  for (const Case c : {Case{"clicked", true, 1}, Case{"by script", false, 0}}) {
    SCOPED_TRACE(c.name);
    platform.urls.opened.clear();
    if (c.clicked) app->webViewUserActed();
    EXPECT_EQ(decide("http://127.0.0.1:18765/open?to=x", {.pressed = c.clicked}),
              NavigationPolicy::Allow);
    EXPECT_EQ(decide("https://example.com/x", {.pressed = c.clicked}), NavigationPolicy::Cancel);
    EXPECT_EQ(platform.urls.opened.size(), c.opened);
  }
}

TEST_F(HandOverFixture, AFormsPostIsNeverHandedOverAndCostsThePressNothing) {
  app->webViewUserActed();
  // The method is compared without regard to letter case, and anything like POST or PUT is refused
  // even with a valid press.
  for (const char* method : {"POST", "post", "PUT"})
    EXPECT_EQ(decide("https://example.com/submit", {.pressed = true, .method = method}),
              NavigationPolicy::Cancel);
  EXPECT_TRUE(platform.urls.opened.empty());
  const std::string line =
      "form sent with a body, not handed over (a browser would get it without its body): "
      "https://example.com/submit";
  // One line for each attempt, written at once with no queue advance. Without a press, a POST is
  // counted in the gathered summary instead.
  EXPECT_EQ(logMessages(), (std::vector<std::string>(3, line)));
  // A GET form carries its fields in the address: it goes, on the same press.
  decide("https://example.com/search?q=1", {.pressed = true, .method = "GET"});
  // The three refusals left the press unspent, so this address still goes out without a new
  // webViewUserActed.
  EXPECT_EQ(platform.urls.opened, std::vector<std::string>{"https://example.com/search?q=1"});
}

TEST(MailHandOver, KeepsOnlyAddressesSubjectAndBody) {
  // Fields are kept by a list of permitted names, matched in any letter case, so attachment and
  // the percent-encoded %61ttach go as well as attach. Kept fields retain their spelling, order
  // and repeats. The question mark disappears when no field remains, a trailing ampersand is
  // dropped, and addresses that are not mailto come back unchanged.
  const std::pair<std::string, std::string> cases[] = {
      {"mailto:a@example.com", "mailto:a@example.com"},
      {"mailto:a@example.com?subject=Hi&body=x%20y", "mailto:a@example.com?subject=Hi&body=x%20y"},
      {"mailto:a@example.com?cc=b@example.com&bcc=c@example.com&attach=/etc/shadow",
       "mailto:a@example.com?cc=b@example.com&bcc=c@example.com"},
      {"MAILTO:a@example.com?ATTACH=/etc/shadow&Subject=s&%61ttach=/x&attachment=/y&To=d",
       "MAILTO:a@example.com?Subject=s&To=d"},
      {"mailto:?attach=/etc/shadow", "mailto:"},
      {"mailto:a@example.com?body=1&body=2&", "mailto:a@example.com?body=1&body=2"},
      {"https://example.com/?attach=x", "https://example.com/?attach=x"},
  };
  for (const auto& [url, expected] : cases) EXPECT_EQ(withMailFieldsOnly(url), expected) << url;
}

TEST_F(NavigationFixture, NavigationToAnUnshowableSchemeIsCancelledAndLogged) {
  const std::string longData = "data:text/html," + std::string(5000, 'x');
  for (const std::string url : {"file:///etc/passwd", longData.c_str()})
    app->webViewDecidePolicyForNavigationAction(action(url), [](NavigationPolicy) {});
  // The data address loads; only the file address is cancelled, and logged.
  EXPECT_EQ(
      logMessages(),
      (std::vector<std::string>{"navigation cancelled, cannot be shown: file:///etc/passwd"}));
  // The prefix has 8 characters, so the logged part is the prefix, 192 times y and three dots,
  // which keeps a huge address from filling the log.
  const std::string longFile = "file:///" + std::string(5000, 'y');
  app->webViewDecidePolicyForNavigationAction(action(longFile), [](NavigationPolicy) {});
  EXPECT_EQ(logMessages().back(),
            "navigation cancelled, cannot be shown: " + longFile.substr(0, 200) + "...");
  EXPECT_TRUE(platform.urls.opened.empty());
}

TEST_F(NavigationFixture, LoadEndedByAHandOverKeepsThePageOtherFailuresDoNot) {
  // The second value marks the failure as an interrupted load. The delegate goes by this flag
  // together with what the window is showing.
  const platform::NavigationError interrupted{"Frame load interrupted", true};
  const auto decide = [&](const std::string& url, ActionTraits traits = {}) {
    app->webViewDecidePolicyForNavigationAction(action(url, traits), [](NavigationPolicy) {});
  };
  // A clicked link's redirect the policy handed to the browser: the failure it causes keeps
  // the page.
  app->webViewUserActed();
  // The loopback step is allowed and leaves the press unspent, so the redirect that follows can
  // still be handed over.
  decide("http://127.0.0.1:18765/redirect?to=x", {.pressed = true});
  decide("https://example.com/", {.pressed = true});
  app->webViewDidFailProvisionalNavigation(view().lastLoad, interrupted);
  // The same for a cancelled redirect to a scheme the view cannot show, after a commit.
  decide("file:///etc/passwd");
  app->webViewDidFailNavigation(view().lastLoad, interrupted);
  EXPECT_TRUE(view().htmlLoads.empty());
  EXPECT_EQ(platform.urls.opened, std::vector<std::string>{"https://example.com/"});

  struct Case {
    const char* name;
    std::function<void()> before;
    platform::NavigationError error;
  };
  // WebKit's own refusal (a page moving the window to a data: address) keeps the engine's page.
  decide("data:text/html,<p>x</p>");
  // The policy allowed this address, yet the page is kept: an interruption while the engine's page
  // is showing replaces nothing.
  app->webViewDidFailProvisionalNavigation(view().lastLoad, interrupted);
  EXPECT_TRUE(view().htmlLoads.empty());

  // The rows depend on their order. The first puts a status page in the window, and the second
  // does nothing beforehand because it needs that page still showing. In the third, the policy did
  // cancel a load, but the failure is not marked as an interruption, so it is reported like any
  // other.
  const Case cases[] = {
      {"interrupted over a status page, though the policy allowed the load",
       [&] {
         app->showStatusHTML("x");
         decide("http://127.0.0.1:18765/x");
       },
       interrupted},
      {"a hand-over over a status page already answered by one failure", [] {}, interrupted},
      {"the policy cancelled, but the failure is another",
       [&] { decide("https://example.com/"); },
       {"Connection refused", false}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    c.before();
    // Counted after before(), since showStatusHTML loads a page too and would otherwise be taken
    // for the reaction to the failure.
    const size_t before = view().htmlLoads.size();
    app->webViewDidFailProvisionalNavigation(view().lastLoad, c.error);
    EXPECT_EQ(view().htmlLoads.size(), before + 1);
  }
  const auto messages = logMessages();
  // The three kept loads are the handed-over redirect, the file address and the data address; the
  // table's rows add no such line.
  EXPECT_EQ(std::count(messages.begin(), messages.end(),
                       "load ended by the navigation policy, page kept"),
            3);
}

TEST_F(NavigationFixture, FinishedLoadLogsTheCurrentAddressOrNil) {
  view().currentURL = "http://127.0.0.1:18765/page2?x=1";
  app->webViewDidFinishNavigation(view().lastLoad);
  // With no current address the callback must still write its line, using the word nil in place of
  // the URL.
  view().currentURL.reset();
  app->webViewDidFinishNavigation(view().lastLoad);
  EXPECT_EQ(logMessages(),
            (std::vector<std::string>{"didFinish url=http://127.0.0.1:18765/page2?x=1",
                                      "didFinish url=nil"}));
  EXPECT_TRUE(view().htmlLoads.empty());
}

TEST_F(NavigationFixture, EachFailureKindLogsAndShowsItsStatusPage) {
  const std::string refused = "Could not connect to 127.0.0.1: Connection refused";
  const std::string interrupted = "Frame load interrupted";
  app->webViewDidFailProvisionalNavigation(view().lastLoad, {refused});
  // The text matches an interruption but the flag is left at its default, so a status page is
  // shown: the message wording plays no part in the choice.
  app->webViewDidFailNavigation(view().lastLoad, {interrupted});
  EXPECT_EQ(logMessages(), (std::vector<std::string>{"didFailProvisional: " + refused,
                                                     "didFail: " + interrupted}));
  // The two callbacks differ in prefix: a load that never began is reported as a failure to reach
  // the local service, a later one as a failed page load.
  EXPECT_EQ(view().htmlLoads,
            (std::vector<std::string>{statusPageHTML("无法连接到本地服务：" + refused),
                                      statusPageHTML("页面加载失败：" + interrupted)}));
  // Nothing is retried.
  EXPECT_TRUE(view().requestLoads.empty());
  EXPECT_EQ(platform.events.count("webView.reloadBypassingCache"), 0u);
}

TEST_F(NavigationFixture, AlertShowsTheMessageAndLetsTheScriptContinueAfterwards) {
  // An empty message still has to produce an alert, and line feeds and markup must arrive as plain
  // text, unaltered.
  for (const std::string message : {"", "第一行\n<b>second</b>"}) {
    SCOPED_TRACE(message);
    platform.events.clear();
    platform.alerts.shown.clear();
    // The callback lets the page's script go on. Recording it in the shared event list shows that
    // it runs once, and only after the modal alert has been run.
    app->webViewRunJavaScriptAlertPanel(message, [&] { platform.events.add("script continues"); });
    ASSERT_EQ(platform.alerts.shown.size(), 1u);
    const auto& alert = platform.alerts.shown.front();
    EXPECT_EQ(alert.messageText, "Vonel");
    EXPECT_EQ(alert.informativeText, message);
    EXPECT_EQ(alert.buttons, (std::vector<std::string>{"确定"}));
    EXPECT_EQ(platform.events.all(),
              (std::vector<std::string>{"alert.runModal Vonel", "script continues"}));
  }
}

}  // namespace
}  // namespace vonel
