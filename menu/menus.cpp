// The main menu, the dispatch of its commands, and the page command bridge.
#include <variant>

#include "app/app_delegate.h"
#include "menu/menu_table.h"
#include "menu/page_command.h"
#include "web/hand_over_gate.h"

namespace vonel {

namespace {

template <class... Handlers>
struct Overloaded : Handlers... {
  using Handlers::operator()...;
};

// A page command's key carries its own modifiers; a native item's, the platform's default.
platform::MenuItem itemFor(AppDelegate& app, const menu::MenuEntry& entry) {
  if (entry.isSeparator()) return {};
  if (const auto* page = std::get_if<platform::PageCommand>(&*entry.command))
    return app.makeActionItem(std::string(entry.title), page->identifier, std::string(entry.key),
                              entry.modifiers);
  platform::MenuItem item;
  item.title = entry.title;
  item.command = entry.command;
  if (!entry.key.empty()) item.shortcut = platform::Shortcut{std::string(entry.key), {}};
  return item;
}

}  // namespace

void AppDelegate::setupMenus() {
  std::vector<platform::Menu> menus;
  for (const menu::TopLevelMenu& top : menu::mainMenuTable()) {
    platform::Menu submenu{std::string(top.title), {}, top.accessKey};
    for (const menu::MenuEntry& entry : top.entries) submenu.items.push_back(itemFor(*this, entry));
    menus.push_back(std::move(submenu));
  }
  platform_.menuBar().setMainMenu(menus, this);
}

void AppDelegate::performMenuCommand(const platform::MenuCommand& command) {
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
                       // A hidden application has no window left to show it by on Linux
                       // desktops; minimising its one window comes closest.
                       if (window) window->minimize();
                       break;
                     case platform::ApplicationCommand::Quit:
                       platform_.application().quit();
                       break;
                   }
                 },
                 [&](const platform::PageCommand& page) { handleWebMenuAction(page); },
             },
             command);
}

platform::MenuItem AppDelegate::makeActionItem(const std::string& title,
                                               const std::string& actionId, const std::string& key,
                                               platform::KeyModifiers mods) {
  platform::MenuItem item;
  item.title = title;
  item.command = platform::PageCommand{actionId};
  // Without a key there is no shortcut, and the modifiers mean nothing.
  if (!key.empty()) item.shortcut = platform::Shortcut{key, mods};
  return item;
}

void AppDelegate::handleWebMenuAction(const platform::PageCommand& command) {
  const std::string& actionId = command.identifier;
  // The identifier goes into script text unescaped: anything but a plain identifier stays out.
  if (!menu::isActionIdentifier(actionId)) return;
  // A menu command can only arrive once the window exists; before that there is no page.
  if (!webView) return;
  // The user chose it: what the page does in answer may hand one address over.
  handOvers_->userActed();
  webView->runScript(menu::pageCommandScript(actionId));
}

}  // namespace vonel
