/*
 * Builds the main menu as plain data: small helpers make the entries, one function fills each
 * menu, and mainMenuTable() puts them in display order. An entry carries either an action id for
 * the page or a typed native command, and this choice decides who handles it. Nothing is cached,
 * so each call returns a fresh table that the caller owns.
 */
#include "menu/menu_table.h"

#include <string>
#include <utility>

namespace vonel::menu {

namespace {

using platform::KeyModifiers;

constexpr KeyModifiers kCommand{};
// Command is switched off by name because a default KeyModifiers includes it; kCommandShift
// therefore only has to add shift.
constexpr KeyModifiers kOption{.command = false, .option = true};
constexpr KeyModifiers kCommandShift{.shift = true};

using platform::ApplicationCommand;
using platform::EditingCommand;
using platform::MenuCommand;
using platform::PageCommand;
using platform::WindowCommand;

// An entry without a key still gets kCommand as its modifiers, so an empty key, not the modifiers,
// marks an entry that has no shortcut.
MenuEntry page(std::string_view title, std::string_view actionId, std::string_view key = "",
               KeyModifiers modifiers = kCommand) {
  return {title, PageCommand{std::string(actionId)}, key, modifiers};
}

// Takes no modifiers, so a native shortcut that needs Shift must ask for it through an upper-case
// key.
MenuEntry native(std::string_view title, MenuCommand command, std::string_view key = "") {
  return {title, std::move(command), key, kCommand};
}

MenuEntry separator() {
  return {};
}

// The letter r serves twice: with Command it reloads through the native side, with Command and
// Shift it sends refresh_all to the page.
std::vector<MenuEntry> applicationMenu() {
  return {
      page("关于 Vonel", "open_about"),
      page("检查版本更新...", "open_update"),
      separator(),
      page("AI 模型设置...", "open_ai_cfg", ",", kCommand),
      separator(),
      native("刷新界面", ApplicationCommand::ReloadPage, "r"),
      page("刷新当前行情", "refresh_all", "r", kCommandShift),
      separator(),
      native("隐藏 Vonel", ApplicationCommand::Hide, "h"),
      separator(),
      native("退出 Vonel", ApplicationCommand::Quit, "q"),
  };
}

std::vector<MenuEntry> editMenu() {
  return {
      native("撤销", EditingCommand::Undo, "z"),
      // The upper-case key brings Shift with it.
      native("重做", EditingCommand::Redo, "Z"),
      separator(),
      native("剪切", EditingCommand::Cut, "x"),
      native("复制", EditingCommand::Copy, "c"),
      native("粘贴", EditingCommand::Paste, "v"),
      native("全选", EditingCommand::SelectAll, "a"),
  };
}

// The digits are shared out by modifier: Command with 1 to 5 picks a view, Option with 1 to 3 a
// chart period, and the tools menu uses Command and Shift with 1 to 3. A new entry needs a pair of
// key and modifiers that no other menu has taken.
std::vector<MenuEntry> viewMenu() {
  return {
      page("个股看盘", "view_stock", "1", kCommand),
      page("资金雷达", "view_market", "2", kCommand),
      page("宽基观测", "view_national", "3", kCommand),
      page("全球股市", "view_global", "4", kCommand),
      page("今日热点", "view_hot", "5", kCommand),
      separator(),
      page("分时图", "period_intraday", "1", kOption),
      page("日K线", "period_day", "2", kOption),
      page("周K线", "period_week", "3", kOption),
      separator(),
      page("折叠 / 展开左侧栏", "toggle_sidebar", "\\", kCommand),
      page("打开 / 关闭 AI 分析", "toggle_ai", "j", kCommand),
      page("显示 / 隐藏五档盘口", "toggle_orderbook", "b", kCommand),
      page("显示 / 隐藏 MACD 副图", "toggle_macd", "d", kCommand),
      page("展开 / 还原底部面板", "toggle_bottom", "e", kCommand),
  };
}

std::vector<MenuEntry> toolsMenu() {
  return {
      page("扫描自选信号", "scan_watchlist", "s", kCommandShift),
      page("仓位 & 盈亏比计算器", "open_calc", "k", kCommand),
      page("录入 / 修改持仓...", "open_add_pos", "n", kCommand),
      separator(),
      page("左侧切到「我的自选」", "sb_watchlist"),
      page("左侧切到「我的持仓」", "sb_positions"),
      separator(),
      page("AI 大盘分析", "ai_market", "1", kCommandShift),
      page("AI 持仓体检", "ai_portfolio", "2", kCommandShift),
      page("AI 诊当前股", "ai_stock", "3", kCommandShift),
      separator(),
      page("测试桌面弹窗预警", "test_notify"),
  };
}

std::vector<MenuEntry> boardMenu() {
  return {
      page("盘面诊断", "tab_diagnosis"), page("资金流向", "tab_fundflow"),
      page("策略信号", "tab_backtest"),  page("我的策略", "tab_strategies"),
      page("买卖记录", "tab_trades"),    page("弹窗预警", "tab_alerts"),
      page("最新资讯", "tab_news"),
  };
}

std::vector<MenuEntry> windowMenu() {
  return {
      native("最小化", WindowCommand::Minimize, "m"),
      native("缩放", WindowCommand::ToggleMaximized),
  };
}

// open_update and open_about also stand in the application menu, so a renamed action id has to
// change in both places.
std::vector<MenuEntry> helpMenu() {
  return {
      page("问题反馈...", "open_feedback"),
      page("版本更新...", "open_update"),
      separator(),
      page("关于 Vonel", "open_about"),
  };
}

}  // namespace

// Access keys follow the usual letters of Linux menus (Edit, View, Tools, Window, Help); the
// application menu takes O, since V is the View menu's.
std::vector<TopLevelMenu> mainMenuTable() {
  return {
      TopLevelMenu{"", applicationMenu(), 'O'}, TopLevelMenu{"编辑", editMenu(), 'E'},
      TopLevelMenu{"视图", viewMenu(), 'V'},    TopLevelMenu{"功能", toolsMenu(), 'T'},
      TopLevelMenu{"看板", boardMenu(), 'B'},   TopLevelMenu{"窗口", windowMenu(), 'W'},
      TopLevelMenu{"帮助", helpMenu(), 'H'},
  };
}

}  // namespace vonel::menu
