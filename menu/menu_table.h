// The main menu as data: the seven top-level menus and their rows, in the order they appear.
#pragma once

#include <optional>
#include <string_view>
#include <vector>

#include "platform/platform.h"

namespace vonel::menu {

struct MenuEntry {
  std::string_view title;
  std::optional<platform::MenuCommand> command;  // none for a separator
  std::string_view key;                          // one character, empty for none
  // Only page commands carry modifiers of their own; native items keep the platform's default.
  platform::KeyModifiers modifiers;

  bool isSeparator() const { return !command; }
};

struct TopLevelMenu {
  std::string_view title;  // empty for the application menu, which the platform names
  std::vector<MenuEntry> entries;
  // The letter that opens the menu with Alt (upper case); distinct per menu and never the key
  // of an Alt shortcut of the table.
  char accessKey = 0;
};

// Made at each call: a page command's identifier is a string, which no constant table can hold.
std::vector<TopLevelMenu> mainMenuTable();

}  // namespace vonel::menu
