// The main menu and the page command bridge.
#include "app/app_delegate.h"
#include "menu/menu_table.h"
#include "menu/page_command.h"

namespace vonel {

namespace {

platform::MenuItem nativeItem(const menu::MenuEntry& entry, bool targetsApplicationObject) {
  platform::MenuItem item;
  item.title = entry.title;
  item.action = entry.command;
  item.keyEquivalent = entry.key;
  item.targetsApplicationObject = targetsApplicationObject;
  return item;
}

platform::MenuItem separatorItem() {
  platform::MenuItem item;
  item.isSeparator = true;
  return item;
}

platform::MenuItem itemFor(AppDelegate& app, const menu::MenuEntry& entry) {
  switch (entry.kind) {
    case menu::EntryKind::PageCommand:
      return app.makeActionItem(std::string(entry.title), std::string(entry.command),
                                std::string(entry.key), entry.modifiers);
    case menu::EntryKind::NativeToApplication:
      return nativeItem(entry, true);
    case menu::EntryKind::Native:
      return nativeItem(entry, false);
    case menu::EntryKind::Separator:
      break;
  }
  return separatorItem();
}

}  // namespace

void AppDelegate::setupMenus() {
  std::vector<platform::Menu> menus;
  std::optional<size_t> windowsMenuIndex;
  for (const menu::TopLevelMenu& top : menu::mainMenuTable()) {
    platform::Menu submenu{std::string(top.title), {}};
    for (const menu::MenuEntry& entry : top.entries) submenu.items.push_back(itemFor(*this, entry));
    if (top.isWindowsMenu) windowsMenuIndex = menus.size();
    menus.push_back(std::move(submenu));
  }
  platform_.menuBar().setMainMenu(menus, windowsMenuIndex, this);
}

platform::MenuItem AppDelegate::makeActionItem(const std::string& title,
                                               const std::string& actionId, const std::string& key,
                                               uint32_t mods) {
  platform::MenuItem item;
  item.title = title;
  item.action = menu::kHandleWebMenuAction;
  item.keyEquivalent = key;
  item.targetsApplicationObject = true;
  item.representedObject = actionId;
  // Without a key the mask means nothing, so the platform's default stays.
  if (!key.empty()) item.keyEquivalentModifierMask = mods;
  return item;
}

void AppDelegate::handleWebMenuAction(const platform::MenuItem& sender) {
  if (!sender.representedObject) return;
  const std::string& actionId = *sender.representedObject;
  // The identifier goes into script text unescaped: anything but a plain identifier stays out.
  if (!menu::isActionIdentifier(actionId)) return;
  // A menu command can only arrive once the window exists; before that there is no page.
  if (!webView) return;
  webView->evaluateJavaScript(menu::pageCommandScript(actionId));
}

}  // namespace vonel
