// The main menu as data: the seven top-level menus and their rows, in the order they appear.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>

#include "platform/platform.h"

namespace vonel::menu {

// Action names the platform understands.
inline constexpr std::string_view kHandleWebMenuAction = platform::actions::kHandleWebMenuAction;
inline constexpr std::string_view kReloadPageAction = platform::actions::kReloadPage;

enum class EntryKind {
  PageCommand,          // forwarded to the page's hook as an action identifier
  NativeToApplication,  // a native action aimed at the application object
  Native,               // a native action sent to whoever answers it (web view, window, app)
  Separator,
};

struct MenuEntry {
  EntryKind kind = EntryKind::Separator;
  std::string_view title;
  // The action identifier of a page command, or the action name of a native command.
  std::string_view command;
  std::string_view key;  // one character, empty for none
  // Only page commands carry a mask of their own; native items keep the platform's default.
  uint32_t modifiers = platform::modifiers::kCommand;
};

struct TopLevelMenu {
  std::string_view title;  // empty for the application menu, which the platform names
  bool isWindowsMenu = false;
  std::span<const MenuEntry> entries;
};

std::span<const TopLevelMenu> mainMenuTable();

}  // namespace vonel::menu
