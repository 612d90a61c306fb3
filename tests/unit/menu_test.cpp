#include <gtest/gtest.h>

#include "app/app_delegate.h"
#include "tests/unit/fake_platform.h"

namespace vonel {
namespace {

using platform::MenuItem;
using platform::modifiers::kCommand;
using platform::modifiers::kOption;
using testing::FakePlatform;
using testing::FakeWebView;

constexpr uint32_t kCommandShift = 0x120000;
constexpr const char* kPage = "handleWebMenuAction:";

// One row as the menu bar must receive it; an empty title marks a separator.
struct Row {
  std::string title;
  std::string action;
  std::string actionId;  // represented object of a page command
  std::string key;
  uint32_t mask = kCommand;
  bool targetsApp = false;
};

Row page(std::string title, std::string id, std::string key = "", uint32_t mask = kCommand) {
  return {std::move(title), kPage, std::move(id), std::move(key), mask, true};
}
Row native(std::string title, std::string action, std::string key = "") {
  return {std::move(title), std::move(action), "", std::move(key), kCommand, false};
}
const Row kSeparator{};

struct ExpectedMenu {
  std::string title;
  std::vector<Row> rows;
};

std::vector<ExpectedMenu> expectedMainMenu() {
  return {
      {"",
       {page("关于 Vonel", "open_about"), page("检查版本更新...", "open_update"), kSeparator,
        page("AI 模型设置...", "open_ai_cfg", ",", kCommand), kSeparator,
        Row{"刷新界面", "reloadPage", "", "r", kCommand, true},
        page("刷新当前行情", "refresh_all", "r", kCommandShift), kSeparator,
        native("隐藏 Vonel", "hide:", "h"), kSeparator, native("退出 Vonel", "terminate:", "q")}},
      {"编辑",
       {native("撤销", "undo:", "z"), native("重做", "redo:", "Z"), kSeparator,
        native("剪切", "cut:", "x"), native("复制", "copy:", "c"), native("粘贴", "paste:", "v"),
        native("全选", "selectAll:", "a")}},
      {"视图",
       {page("个股看盘", "view_stock", "1"), page("资金雷达", "view_market", "2"),
        page("宽基观测", "view_national", "3"), page("全球股市", "view_global", "4"),
        page("今日热点", "view_hot", "5"), kSeparator,
        page("分时图", "period_intraday", "1", kOption), page("日K线", "period_day", "2", kOption),
        page("周K线", "period_week", "3", kOption), kSeparator,
        page("折叠 / 展开左侧栏", "toggle_sidebar", "\x5c"),
        page("打开 / 关闭 AI 分析", "toggle_ai", "j"),
        page("显示 / 隐藏五档盘口", "toggle_orderbook", "b"),
        page("显示 / 隐藏 MACD 副图", "toggle_macd", "d"),
        page("展开 / 还原底部面板", "toggle_bottom", "e")}},
      {"功能",
       {page("扫描自选信号", "scan_watchlist", "s", kCommandShift),
        page("仓位 & 盈亏比计算器", "open_calc", "k"),
        page("录入 / 修改持仓...", "open_add_pos", "n"), kSeparator,
        page("左侧切到「我的自选」", "sb_watchlist"), page("左侧切到「我的持仓」", "sb_positions"),
        kSeparator, page("AI 大盘分析", "ai_market", "1", kCommandShift),
        page("AI 持仓体检", "ai_portfolio", "2", kCommandShift),
        page("AI 诊当前股", "ai_stock", "3", kCommandShift), kSeparator,
        page("测试桌面弹窗预警", "test_notify")}},
      {"看板",
       {page("盘面诊断", "tab_diagnosis"), page("资金流向", "tab_fundflow"),
        page("策略信号", "tab_backtest"), page("我的策略", "tab_strategies"),
        page("买卖记录", "tab_trades"), page("弹窗预警", "tab_alerts"),
        page("最新资讯", "tab_news")}},
      {"窗口", {native("最小化", "performMiniaturize:", "m"), native("缩放", "performZoom:")}},
      {"帮助",
       {page("问题反馈...", "open_feedback"), page("版本更新...", "open_update"), kSeparator,
        page("关于 Vonel", "open_about")}},
  };
}

struct MenuFixture : ::testing::Test {
  testing::TempDir dir;
  FakePlatform platform;
  std::shared_ptr<AppDelegate> app = std::make_shared<AppDelegate>(platform, dir.path() + "/log");
  std::shared_ptr<FakeWebView> webView = std::make_shared<FakeWebView>(platform.events);

  MenuFixture() { app->webView = webView; }

  std::vector<MenuItem> itemsTitled(const std::string& title) {
    std::vector<MenuItem> found;
    for (const auto& menu : platform.menus.menus)
      for (const auto& item : menu.items)
        if (item.title == title) found.push_back(item);
    return found;
  }
};

TEST_F(MenuFixture, MainMenuMatchesTheTableRowByRow) {
  app->setupMenus();
  ASSERT_EQ(platform.events.count("menuBar.setMainMenu"), 1u);
  EXPECT_EQ(platform.menus.target, app.get());
  EXPECT_EQ(platform.menus.windowsMenuIndex, std::optional<size_t>(5));

  const auto expected = expectedMainMenu();
  const auto& actual = platform.menus.menus;
  ASSERT_EQ(actual.size(), expected.size());
  for (size_t m = 0; m < expected.size(); ++m) {
    SCOPED_TRACE("menu " + std::to_string(m + 1));
    EXPECT_EQ(actual[m].title, expected[m].title);
    ASSERT_EQ(actual[m].items.size(), expected[m].rows.size());
    for (size_t i = 0; i < expected[m].rows.size(); ++i) {
      const Row& want = expected[m].rows[i];
      const MenuItem& got = actual[m].items[i];
      SCOPED_TRACE("row " + std::to_string(i + 1) + " " + want.title);
      EXPECT_EQ(got.isSeparator, want.title.empty());
      if (want.title.empty()) continue;
      EXPECT_EQ(got.title, want.title);
      EXPECT_EQ(got.action, want.action);
      EXPECT_EQ(got.targetsApplicationObject, want.targetsApp);
      EXPECT_EQ(got.representedObject,
                want.actionId.empty() ? std::nullopt : std::optional<std::string>(want.actionId));
      EXPECT_EQ(got.keyEquivalent, want.key);
      EXPECT_EQ(got.keyEquivalentModifierMask, want.mask);
    }
  }
}

TEST_F(MenuFixture, TitlesUseThreeFullStopsAndNoEllipsisCharacter) {
  app->setupMenus();
  size_t withDots = 0;
  for (const auto& menu : platform.menus.menus)
    for (const auto& item : menu.items) {
      EXPECT_EQ(item.title.find("\u2026"), std::string::npos) << item.title;
      if (item.title.ends_with("...")) ++withDots;
    }
  EXPECT_EQ(withDots, 5u);
}

TEST_F(MenuFixture, PageCommandSendsTheExactScriptToThePage) {
  app->handleWebMenuAction(app->makeActionItem("个股看盘", "view_stock", "1"));
  EXPECT_EQ(
      webView->scripts,
      std::vector<std::string>{"window.vonelMenuAction && window.vonelMenuAction('view_stock');"});
}

TEST_F(MenuFixture, EveryPageCommandOfTheMenuReachesThePageUnchanged) {
  app->setupMenus();
  std::vector<std::string> sent;
  for (const auto& menu : platform.menus.menus)
    for (const auto& item : menu.items) {
      if (item.action != kPage) continue;
      platform.menus.target->handleWebMenuAction(item);
      sent.push_back("window.vonelMenuAction && window.vonelMenuAction('" +
                     *item.representedObject + "');");
    }
  EXPECT_EQ(sent.size(), 36u);
  EXPECT_EQ(webView->scripts, sent);
  EXPECT_TRUE(platform.alerts.shown.empty());
}

TEST_F(MenuFixture, BothAboutEntriesSendOpenAboutAndShowNoWindowOfTheirOwn) {
  app->setupMenus();
  const auto about = itemsTitled("关于 Vonel");
  ASSERT_EQ(about.size(), 2u);
  for (const auto& item : about) platform.menus.target->handleWebMenuAction(item);
  const std::string script = "window.vonelMenuAction && window.vonelMenuAction('open_about');";
  EXPECT_EQ(webView->scripts, (std::vector<std::string>{script, script}));
  EXPECT_TRUE(platform.alerts.shown.empty());
  EXPECT_EQ(platform.events.count("window.create"), 0u);
}

TEST_F(MenuFixture, ItemsWithoutAPlainIdentifierSendNothing) {
  MenuItem noObject = app->makeActionItem("x", "view_stock");
  noObject.representedObject.reset();
  app->handleWebMenuAction(noObject);
  for (const std::string id : {"", "View_stock", "view-stock", "view stock", "view1",
                               "a');alert(1);('", "x\\", "\xc3\xa9t\xc3\xa9", "tab\n"}) {
    app->handleWebMenuAction(app->makeActionItem("x", id));
  }
  EXPECT_TRUE(webView->scripts.empty());
  EXPECT_EQ(testing::readFile(dir.path() + "/log"), "");
}

TEST_F(MenuFixture, PageCommandBeforeTheWebViewExistsDoesNothing) {
  app->webView.reset();
  app->handleWebMenuAction(app->makeActionItem("个股看盘", "view_stock", "1"));
  EXPECT_TRUE(webView->scripts.empty());
}

TEST_F(MenuFixture, AnEmptyKeyNeverGetsTheGivenMask) {
  const uint32_t platformDefault = MenuItem{}.keyEquivalentModifierMask;
  struct Case {
    std::string key;
    uint32_t mods;
    uint32_t expectedMask;
  };
  const Case cases[] = {
      {"", kCommand, platformDefault},      {"", kOption, platformDefault},
      {"", kCommandShift, platformDefault}, {"1", kOption, kOption},
      {"r", kCommandShift, kCommandShift},  {"k", kCommand, kCommand},
  };
  for (const auto& c : cases) {
    const MenuItem item = app->makeActionItem("t", "sb_watchlist", c.key, c.mods);
    EXPECT_EQ(item.keyEquivalentModifierMask, c.expectedMask) << "key '" << c.key << "'";
    EXPECT_EQ(item.keyEquivalent, c.key);
    EXPECT_EQ(item.action, kPage);
    EXPECT_TRUE(item.targetsApplicationObject);
    EXPECT_EQ(item.representedObject, std::optional<std::string>("sb_watchlist"));
  }
}

TEST_F(MenuFixture, MenusAreInstalledBeforeTheWindowExists) {
  app->webView.reset();
  app->applicationDidFinishLaunching();
  const auto events = platform.events.all();
  const auto menuAt = std::find(events.begin(), events.end(), "menuBar.setMainMenu");
  ASSERT_NE(menuAt, events.end());
  const auto windowAt = std::find_if(events.begin(), events.end(),
                                     [](const std::string& e) { return e.starts_with("window."); });
  EXPECT_LT(menuAt, windowAt);
}

}  // namespace
}  // namespace vonel
