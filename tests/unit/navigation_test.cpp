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

struct NavigationFixture : ::testing::Test {
  NavigationFixture() {
    app->setupWindow();
    platform.events.clear();
  }

  testing::FakeWebView& view() { return *platform.windows.lastWebView; }

  // The messages of the log lines written so far, without their time stamps.
  std::vector<std::string> logMessages() const {
    std::vector<std::string> messages;
    std::istringstream lines(testing::readFile(logPath));
    for (std::string line; std::getline(lines, line);) {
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
    app->webViewDecidePolicyForNavigationAction({c.url}, [&](NavigationPolicy policy) {
      ++decisions;
      EXPECT_EQ(policy, c.expected);
      platform.events.add("decided");
    });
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
  const auto clicked = [](const std::optional<std::string>& url) {
    return platform::NavigationAction{url, /*userGesture=*/true, /*newWindow=*/true};
  };
  for (const auto& url : handedOver) app->webViewCreateWebViewForNavigationAction(clicked(url));
  for (const auto& url : dropped) app->webViewCreateWebViewForNavigationAction(clicked(url));
  app->webViewCreateWebViewForNavigationAction(clicked(std::nullopt));
  EXPECT_EQ(platform.urls.opened,
            std::vector<std::string>(std::begin(handedOver), std::end(handedOver)));
  std::vector<std::string> expectedLog;
  for (const auto& url : dropped) expectedLog.push_back("not handed over: " + url);
  EXPECT_EQ(logMessages(), expectedLog);
  EXPECT_TRUE(view().htmlLoads.empty());
  EXPECT_TRUE(view().requestLoads.empty());
}

TEST_F(NavigationFixture, NewWindowsWithoutAClickAreDroppedAndLogged) {
  // A script's window.open (create) and a link aimed at a new window (its policy decision).
  for (const char* url :
       {"https://example.com/", "mailto:a@example.com", "http://127.0.0.1:18765/"})
    app->webViewCreateWebViewForNavigationAction({url, /*userGesture=*/false, /*newWindow=*/true});
  std::vector<NavigationPolicy> answers;
  app->webViewDecidePolicyForNavigationAction({"https://example.com/x", false, true},
                                              [&](NavigationPolicy p) { answers.push_back(p); });
  // Clicked, the same link goes to the browser.
  app->webViewDecidePolicyForNavigationAction({"https://example.com/y", true, true},
                                              [&](NavigationPolicy p) { answers.push_back(p); });
  EXPECT_EQ(answers,
            (std::vector<NavigationPolicy>{NavigationPolicy::Cancel, NavigationPolicy::Cancel}));
  EXPECT_EQ(platform.urls.opened, std::vector<std::string>{"https://example.com/y"});
  EXPECT_EQ(logMessages(), (std::vector<std::string>{
                               "new window without a click, not opened: https://example.com/",
                               "new window without a click, not opened: mailto:a@example.com",
                               "new window without a click, not opened: http://127.0.0.1:18765/",
                               "new window without a click, not opened: https://example.com/x"}));
}

TEST(MailHandOver, KeepsOnlyAddressesSubjectAndBody) {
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
    app->webViewDecidePolicyForNavigationAction({url}, [](NavigationPolicy) {});
  // The data address loads; only the file address is cancelled, and logged.
  EXPECT_EQ(
      logMessages(),
      (std::vector<std::string>{"navigation cancelled, cannot be shown: file:///etc/passwd"}));
  const std::string longFile = "file:///" + std::string(5000, 'y');
  app->webViewDecidePolicyForNavigationAction({longFile}, [](NavigationPolicy) {});
  EXPECT_EQ(logMessages().back(),
            "navigation cancelled, cannot be shown: " + longFile.substr(0, 200) + "...");
  EXPECT_TRUE(platform.urls.opened.empty());
}

TEST_F(NavigationFixture, LoadEndedByAHandOverKeepsThePageOtherFailuresDoNot) {
  const platform::NavigationError interrupted{"Frame load interrupted", true};
  const auto decide = [&](const std::string& url) {
    app->webViewDecidePolicyForNavigationAction({url}, [](NavigationPolicy) {});
  };
  // A redirect the policy handed to the browser: the failure it causes keeps the page.
  decide("http://127.0.0.1:18765/redirect?to=x");
  decide("https://example.com/");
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
  app->webViewDidFailProvisionalNavigation(view().lastLoad, interrupted);
  EXPECT_TRUE(view().htmlLoads.empty());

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
    const size_t before = view().htmlLoads.size();
    app->webViewDidFailProvisionalNavigation(view().lastLoad, c.error);
    EXPECT_EQ(view().htmlLoads.size(), before + 1);
  }
  const auto messages = logMessages();
  EXPECT_EQ(std::count(messages.begin(), messages.end(),
                       "load ended by the navigation policy, page kept"),
            3);
}

TEST_F(NavigationFixture, FinishedLoadLogsTheCurrentAddressOrNil) {
  view().currentURL = "http://127.0.0.1:18765/page2?x=1";
  app->webViewDidFinishNavigation(view().lastLoad);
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
  app->webViewDidFailNavigation(view().lastLoad, {interrupted});
  EXPECT_EQ(logMessages(), (std::vector<std::string>{"didFailProvisional: " + refused,
                                                     "didFail: " + interrupted}));
  EXPECT_EQ(view().htmlLoads,
            (std::vector<std::string>{statusPageHTML("无法连接到本地服务：" + refused),
                                      statusPageHTML("页面加载失败：" + interrupted)}));
  // Nothing is retried.
  EXPECT_TRUE(view().requestLoads.empty());
  EXPECT_EQ(platform.events.count("webView.reloadBypassingCache"), 0u);
}

TEST_F(NavigationFixture, AlertShowsTheMessageAndLetsTheScriptContinueAfterwards) {
  for (const std::string message : {"", "第一行\n<b>second</b>"}) {
    SCOPED_TRACE(message);
    platform.events.clear();
    platform.alerts.shown.clear();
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
