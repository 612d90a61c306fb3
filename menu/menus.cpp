// The main menu, the dispatch of its commands, and the page command bridge.
#include <variant>

#include "app/app_delegate.h"
#include "menu/menu_table.h"
#include "menu/page_command.h"

namespace vonel {

namespace {

template <class... Handlers>
struct Overloaded : Handlers... {
  using Handlers::operator()...;
};

platform::MenuItem separatorItem() {
  return {};
}

platform::MenuItem nativeItem(const menu::MenuEntry& entry, platform::MenuCommand command) {
  platform::MenuItem item;
  item.title = entry.title;
  item.command = std::move(command);
  item.keyEquivalent = entry.key;
  return item;
}

platform::MenuItem itemFor(AppDelegate& app, const menu::MenuEntry& entry) {
  return std::visit(Overloaded{
                        [](std::monostate) { return separatorItem(); },
                        [&](menu::PageCommandId page) {
                          return app.makeActionItem(std::string(entry.title),
                                                    std::string(page.identifier),
                                                    std::string(entry.key), entry.modifiers);
                        },
                        [&](auto native) { return nativeItem(entry, native); },
                    },
                    entry.command);
}

}  // namespace

void AppDelegate::setupMenus() {
  std::vector<platform::Menu> menus;
  std::optional<size_t> windowsMenuIndex;
  for (const menu::TopLevelMenu& top : menu::mainMenuTable()) {
    platform::Menu submenu{std::string(top.title), {}, top.accessKey};
    for (const menu::MenuEntry& entry : top.entries) submenu.items.push_back(itemFor(*this, entry));
    if (top.isWindowsMenu) windowsMenuIndex = menus.size();
    menus.push_back(std::move(submenu));
  }
  platform_.menuBar().setMainMenu(menus, windowsMenuIndex, this);
}

void AppDelegate::performMenuCommand(const platform::MenuItem& sender) {
  if (!sender.command) return;
  std::visit(Overloaded{
                 [&](platform::EditingCommand command) {
                   if (webView) webView->performEditingCommand(command);
                 },
                 [&](platform::WindowCommand command) {
                   if (!window) return;
                   if (command == platform::WindowCommand::Minimize)
                     window->minimize();
                   else
                     window->toggleMaximized();
                 },
                 [&](platform::ApplicationCommand command) {
                   switch (command) {
                     case platform::ApplicationCommand::ReloadPage:
                       reloadPage();
                       break;
                     case platform::ApplicationCommand::Hide:
                       platform_.application().hide();
                       break;
                     case platform::ApplicationCommand::Quit:
                       platform_.application().quit();
                       break;
                   }
                 },
                 [&](const platform::PageCommand&) { handleWebMenuAction(sender); },
             },
             *sender.command);
}

platform::MenuItem AppDelegate::makeActionItem(const std::string& title,
                                               const std::string& actionId, const std::string& key,
                                               uint32_t mods) {
  platform::MenuItem item;
  item.title = title;
  item.command = platform::PageCommand{actionId};
  item.keyEquivalent = key;
  // Without a key the mask means nothing, so the platform's default stays.
  if (!key.empty()) item.keyEquivalentModifierMask = mods;
  return item;
}

void AppDelegate::handleWebMenuAction(const platform::MenuItem& sender) {
  const auto* page =
      sender.command ? std::get_if<platform::PageCommand>(&*sender.command) : nullptr;
  if (!page) return;
  const std::string& actionId = page->identifier;
  // The identifier goes into script text unescaped: anything but a plain identifier stays out.
  if (!menu::isActionIdentifier(actionId)) return;
  // A menu command can only arrive once the window exists; before that there is no page.
  if (!webView) return;
  webView->runScript(menu::pageCommandScript(actionId));
}

}  // namespace vonel
