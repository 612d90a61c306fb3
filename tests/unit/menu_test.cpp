/*
 * Drives the delegate's menu code through the fake platform. setupMenus hands the menu list and a
 * command target to the fake menu bar; tests then walk that list or send its commands back through
 * the target. Outcomes are read from the shared event list, the scripts received by the fake web
 * view and the alerts shown. Some tests check properties of the whole menu, such as unique
 * shortcuts, while others pin exact text and counts that must change along with the menu. One
 * compares the menu with the titles written in server.py.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <iterator>
#include <map>
#include <regex>
#include <set>
#include <tuple>
#include <variant>

#include "app/app_delegate.h"
#include "menu/page_command.h"
#include "tests/unit/fake_platform.h"

namespace vonel {
namespace {

using platform::KeyModifiers;
using platform::MenuItem;
using platform::Shortcut;
using testing::FakePlatform;
using testing::FakeWebView;

// kOption switches command off explicitly, while the other two leave it at the default of
// KeyModifiers.
constexpr KeyModifiers kCommand{};
constexpr KeyModifiers kOption{.command = false, .option = true};
constexpr KeyModifiers kCommandShift{.shift = true};
using platform::ApplicationCommand;
using platform::EditingCommand;
using platform::MenuCommand;
using platform::PageCommand;
using platform::WindowCommand;

// What a shortcut means to the user: an upper-case key is the lower-case key with Shift.
std::tuple<std::string, bool, bool, bool> effectiveShortcut(const Shortcut& shortcut) {
  std::string key = shortcut.key;
  KeyModifiers modifiers = shortcut.modifiers;
  // Folds both spellings into one value: "S" with command and "s" with command and shift both
  // become ("s", true, false, true). Keys longer than one byte are kept as they are.
  if (key.size() == 1 && key[0] >= 'A' && key[0] <= 'Z') {
    key[0] = static_cast<char>(key[0] - 'A' + 'a');
    modifiers.shift = true;
  }
  return {key, modifiers.command, modifiers.option, modifiers.shift};
}

// Gives the delegate a web view without creating a window. The view writes to the platform's own
// event list, so the order of events across both can be compared. The fixture keeps its own
// pointer, so the scripts stay readable after a test resets app->webView.
struct MenuFixture : ::testing::Test {
  testing::TempDir dir;
  FakePlatform platform;
  std::shared_ptr<AppDelegate> app = std::make_shared<AppDelegate>(platform, dir.path() + "/log");
  std::shared_ptr<FakeWebView> webView =
      std::make_shared<FakeWebView>(platform.events, platform.queue);

  MenuFixture() { app->webView = webView; }

  // Returns copies in menu order, with one entry for each occurrence of the title, so callers can
  // check how often it appears.
  std::vector<MenuItem> itemsTitled(const std::string& title) {
    std::vector<MenuItem> found;
    for (const auto& menu : platform.menus.menus)
      for (const auto& item : menu.items)
        if (item.title == title) found.push_back(item);
    return found;
  }
};

TEST_F(MenuFixture, TheSevenMenusAreInstalledOnceWithTheWindowCommandsInTheWindowMenu) {
  app->setupMenus();
  ASSERT_EQ(platform.events.count("menuBar.setMainMenu"), 1u);
  // The target receives the chosen commands, so it has to be the delegate itself and not a helper
  // that could go away.
  EXPECT_EQ(platform.menus.target, app.get());
  std::vector<std::string> titles;
  for (const auto& menu : platform.menus.menus) titles.push_back(menu.title);
  EXPECT_EQ(titles, (std::vector<std::string>{"", "编辑", "视图", "功能", "看板", "窗口", "帮助"}));
  // The platform lists the open windows in the menu that holds the window commands.
  std::vector<size_t> withWindowCommands;
  // The break adds a menu's index at most once, so {5} means that the sixth menu, and no other,
  // holds window commands.
  for (size_t i = 0; i < platform.menus.menus.size(); ++i)
    for (const auto& item : platform.menus.menus[i].items)
      if (item.command && std::holds_alternative<WindowCommand>(*item.command)) {
        withWindowCommands.push_back(i);
        break;
      }
  EXPECT_EQ(withWindowCommands, std::vector<size_t>{5});
}

TEST_F(MenuFixture, EveryPageCommandCarriesAPlainIdentifier) {
  app->setupMenus();
  for (const auto& menu : platform.menus.menus)
    for (const auto& item : menu.items) {
      // get_if takes a pointer and yields null for another kind of command. Items with no command
      // at all, such as separators, are ruled out before the optional is dereferenced.
      const auto* page = item.command ? std::get_if<PageCommand>(&*item.command) : nullptr;
      if (!page) continue;
      EXPECT_TRUE(menu::isActionIdentifier(page->identifier)) << item.title;
    }
}

TEST_F(MenuFixture, NoShortcutIsUsedTwice) {
  app->setupMenus();
  std::map<std::tuple<std::string, bool, bool, bool>, std::string> owners;
  for (const auto& menu : platform.menus.menus)
    for (const auto& item : menu.items) {
      if (!item.shortcut) continue;
      // emplace keeps the first owner of a shortcut, so on a clash the message can name both the
      // later item and the earlier one.
      const auto [at, fresh] = owners.emplace(effectiveShortcut(*item.shortcut), item.title);
      EXPECT_TRUE(fresh) << item.title << " takes the shortcut of " << at->second;
    }
}

TEST_F(MenuFixture, EveryMenuOpensWithItsOwnAltLetterThatNoAltShortcutTakes) {
  app->setupMenus();
  std::set<char> altShortcutKeys;
  for (const auto& menu : platform.menus.menus)
    for (const auto& item : menu.items) {
      if (!item.shortcut) continue;
      const auto [key, command, option, shift] = effectiveShortcut(*item.shortcut);
      // Only Alt plus a single key competes with the letter that opens a menu; combinations that
      // add command or shift are different key presses.
      if (key.size() == 1 && option && !command && !shift) altShortcutKeys.insert(key[0]);
    }
  // Pins the collected set, so the comparison below cannot pass merely because no Alt shortcuts
  // were found.
  ASSERT_EQ(altShortcutKeys, (std::set<char>{'1', '2', '3'}));

  std::map<char, std::string> owners;
  for (const auto& menu : platform.menus.menus) {
    const char key = menu.accessKey;
    EXPECT_TRUE(key >= 'A' && key <= 'Z') << "menu '" << menu.title << "' has no letter";
    // Access keys are upper case and the collected keys were folded to lower case, so 'E' has to
    // become 'e' before the lookup.
    const char lower = static_cast<char>(key - 'A' + 'a');
    EXPECT_EQ(altShortcutKeys.count(lower), 0u) << menu.title << " takes Alt+" << key;
    const auto [at, fresh] = owners.emplace(key, menu.title);
    EXPECT_TRUE(fresh) << "'" << menu.title << "' and '" << at->second << "' share Alt+" << key;
  }
  EXPECT_EQ(owners.at('E'), "编辑");
}

TEST_F(MenuFixture, EveryItemDoesSomethingWhenChosen) {
  // The window commands need a window to act on; without one they would leave no event for the
  // check below.
  app->window = std::make_shared<testing::FakeWindow>(platform.events, platform::Rect{});
  app->setupMenus();
  for (const auto& menu : platform.menus.menus)
    for (const auto& item : menu.items) {
      if (item.isSeparator()) continue;
      // Cleared for each item, or the event of an earlier item would hide one that does nothing.
      platform.events.clear();
      // The command is dereferenced without a check, so each item that is not a separator must
      // carry one.
      platform.menus.target->performMenuCommand(*item.command);
      EXPECT_FALSE(platform.events.all().empty()) << item.title << " did nothing";
    }
}

TEST_F(MenuFixture, NativeCommandsReachTheirHandlers) {
  app->window = std::make_shared<testing::FakeWindow>(platform.events, platform::Rect{});
  struct Case {
    MenuCommand command;
    std::string event;
  };
  // Hide and Minimize are separate commands that both end in window.minimize. The whole event list
  // is compared, so a handler that did anything extra would fail as well.
  const Case cases[] = {
      {EditingCommand::Copy, "webView.performEditingCommand Copy"},
      {EditingCommand::SelectAll, "webView.performEditingCommand SelectAll"},
      {WindowCommand::Minimize, "window.minimize"},
      {WindowCommand::ToggleMaximized, "window.toggleMaximized"},
      {ApplicationCommand::Hide, "window.minimize"},
      {ApplicationCommand::Quit, "app.quit"},
  };
  for (const auto& c : cases) {
    platform.events.clear();
    app->performMenuCommand(c.command);
    EXPECT_EQ(platform.events.all(), std::vector<std::string>{c.event});
  }
}

TEST_F(MenuFixture, TitlesUseThreeFullStopsAndNoEllipsisCharacter) {
  app->setupMenus();
  size_t withDots = 0;
  for (const auto& menu : platform.menus.menus)
    for (const auto& item : menu.items) {
      EXPECT_EQ(item.title.find("\u2026"), std::string::npos) << item.title;
      // A Linux desktop is no place for another platform's name.
      EXPECT_EQ(item.title.find("Mac"), std::string::npos) << item.title;
      // Counts titles ending in dots over the whole menu; adding or removing such an item means
      // changing the expected 5.
      if (item.title.ends_with("...")) ++withDots;
    }
  EXPECT_EQ(withDots, 5u);
}

// The bundled stand-in engine names the commands it receives; its names are the menu's.
TEST_F(MenuFixture, TheStandInEngineNamesEveryCommandAsTheMenuDoes) {
  app->setupMenus();
  // Maps an identifier to a set of titles because several items can send the same command, as the
  // two about entries do.
  std::map<std::string, std::set<std::string>> menuTitles;
  for (const auto& menu : platform.menus.menus)
    for (const auto& item : menu.items)
      if (const auto* page = item.command ? std::get_if<PageCommand>(&*item.command) : nullptr)
        menuTitles[page->identifier].insert(item.title);

  std::ifstream file(std::string(VONEL_SOURCE_DIR) + "/resources/backend/server.py");
  ASSERT_TRUE(file) << "the stand-in engine's source";
  const std::string source((std::istreambuf_iterator<char>(file)), {});
  const auto begin = source.find("MENU_TITLES = {");
  ASSERT_NE(begin, std::string::npos);
  // The table ends at the first closing brace, so a nested dictionary or a brace inside a title
  // would cut it short.
  const std::string table = source.substr(begin, source.find('}', begin) - begin);
  // Rows need a key of lower-case letters and underscores and a title without double quotes. The
  // pattern itself contains a parenthesis followed by a quote, which would end a plain raw string,
  // hence the re delimiter.
  const std::regex row(R"re("([a-z_]+)": "([^"]*)")re");
  std::set<std::string> named;
  for (auto it = std::sregex_iterator(table.begin(), table.end(), row);
       it != std::sregex_iterator(); ++it) {
    const std::string id = (*it)[1], title = (*it)[2];
    named.insert(id);
    // Stops before the lookup below, where operator[] would insert an empty entry for an unknown
    // identifier and disturb the reverse check.
    ASSERT_TRUE(menuTitles.count(id)) << id << " is no command of the menu";
    EXPECT_TRUE(menuTitles[id].count(title)) << id << " is not called " << title << " in the menu";
  }
  // The other direction: a menu command missing from the table fails here, so the two lists must
  // hold the same identifiers.
  for (const auto& [id, titles] : menuTitles) EXPECT_TRUE(named.count(id)) << id << " has no name";

  // The page tells where its test command sits in the menu.
  const std::string mention = "菜单「功能」中的「";
  const auto at = source.find(mention);
  ASSERT_NE(at, std::string::npos);
  const auto start = at + mention.size();
  // Takes the text between the opening and closing corner brackets. Offsets are in bytes, which
  // works for UTF-8 because whole substrings are searched for.
  const std::string mentioned = source.substr(start, source.find("」", start) - start);
  EXPECT_EQ(platform.menus.menus[3].title, "功能");
  EXPECT_EQ(
      std::count_if(platform.menus.menus[3].items.begin(), platform.menus.menus[3].items.end(),
                    [&](const MenuItem& item) { return item.title == mentioned; }),
      1)
      << mentioned;
}

// The script tests for window.vonelMenuAction before calling it, so a page that defines no such
// function, for example a status page, raises no script error.
TEST_F(MenuFixture, PageCommandSendsTheExactScriptToThePage) {
  app->handleWebMenuAction(PageCommand{"view_stock"});
  EXPECT_EQ(
      webView->scripts,
      std::vector<std::string>{"window.vonelMenuAction && window.vonelMenuAction('view_stock');"});
}

TEST_F(MenuFixture, EveryPageCommandOfTheMenuReachesThePageUnchanged) {
  app->setupMenus();
  std::vector<std::string> sent;
  for (const auto& menu : platform.menus.menus)
    for (const auto& item : menu.items) {
      const auto* page = item.command ? std::get_if<PageCommand>(&*item.command) : nullptr;
      if (!page) continue;
      platform.menus.target->performMenuCommand(*page);
      sent.push_back("window.vonelMenuAction && window.vonelMenuAction('" + page->identifier +
                     "');");
    }
  EXPECT_EQ(sent.size(), 36u);
  // Equal vectors mean one script for each command, in menu order. The 36 above keeps the
  // comparison from passing on an empty menu.
  EXPECT_EQ(webView->scripts, sent);
  EXPECT_TRUE(platform.alerts.shown.empty());
}

TEST_F(MenuFixture, BothAboutEntriesSendOpenAboutAndShowNoWindowOfTheirOwn) {
  app->setupMenus();
  const auto about = itemsTitled("关于 Vonel");
  // The title must occur exactly twice; both items are then chosen and must lead to the same
  // script.
  ASSERT_EQ(about.size(), 2u);
  for (const auto& item : about) platform.menus.target->performMenuCommand(*item.command);
  const std::string script = "window.vonelMenuAction && window.vonelMenuAction('open_about');";
  EXPECT_EQ(webView->scripts, (std::vector<std::string>{script, script}));
  EXPECT_TRUE(platform.alerts.shown.empty());
  EXPECT_EQ(platform.events.count("windowFactory.createWindow"), 0u);
}

TEST_F(MenuFixture, ItemsWithoutAPlainIdentifierSendNothing) {
  // Each entry breaks the identifier rule in its own way: empty, upper case, hyphen, space, digit,
  // quote, backslash, non-ASCII or control character. Identifiers are pasted between single quotes
  // in a script, so a quote or backslash let through could end or alter that string.
  for (const std::string id : {"", "View_stock", "view-stock", "view stock", "view1",
                               "a');alert(1);('", "x\\", "\xc3\xa9t\xc3\xa9", "tab\n"}) {
    app->handleWebMenuAction(PageCommand{id});
  }
  EXPECT_TRUE(webView->scripts.empty());
  EXPECT_EQ(testing::readFile(dir.path() + "/log"), "");
}

TEST_F(MenuFixture, PageCommandBeforeTheWebViewExistsDoesNothing) {
  app->webView.reset();
  app->handleWebMenuAction(PageCommand{"view_stock"});
  EXPECT_TRUE(webView->scripts.empty());
}

TEST_F(MenuFixture, AnEmptyKeyGivesNoShortcutWhateverTheModifiers) {
  struct Case {
    std::string key;
    KeyModifiers mods;
    std::optional<Shortcut> expected;
  };
  const Case cases[] = {
      {"", kCommand, std::nullopt},
      {"", kOption, std::nullopt},
      {"", kCommandShift, std::nullopt},
      {"1", kOption, Shortcut{"1", kOption}},
      {"r", kCommandShift, Shortcut{"r", kCommandShift}},
      {"k", kCommand, Shortcut{"k", kCommand}},
  };
  for (const auto& c : cases) {
    const MenuItem item = app->makeActionItem("t", "sb_watchlist", c.key, c.mods);
    EXPECT_EQ(item.shortcut, c.expected) << "key '" << c.key << "'";
    // The key affects only the shortcut; the command is set even when the key is empty.
    EXPECT_EQ(item.command, std::optional<MenuCommand>(PageCommand{"sb_watchlist"}));
  }
}

TEST_F(MenuFixture, MenusAreInstalledBeforeTheWindowExists) {
  app->webView.reset();
  app->applicationDidFinishLaunching();
  const auto events = platform.events.all();
  const auto menuAt = std::find(events.begin(), events.end(), "menuBar.setMainMenu");
  ASSERT_NE(menuAt, events.end());
  // The prefix includes the dot, so this finds the first event of the window itself and does not
  // match windowFactory.createWindow.
  const auto windowAt = std::find_if(events.begin(), events.end(),
                                     [](const std::string& e) { return e.starts_with("window."); });
  EXPECT_LT(menuAt, windowAt);
}

}  // namespace
}  // namespace vonel
