// The main menu as data: the seven top-level menus and their rows, in the order they appear.
#pragma once

#include <span>
#include <string_view>
#include <variant>

#include "platform/platform.h"

namespace vonel::menu {

// A page command's identifier, as the table spells it.
struct PageCommandId {
  std::string_view identifier;
};

// What a row does; a separator does nothing.
using EntryCommand = std::variant<std::monostate, platform::EditingCommand, platform::WindowCommand,
                                  platform::ApplicationCommand, PageCommandId>;

struct MenuEntry {
  std::string_view title;
  EntryCommand command;
  std::string_view key;  // one character, empty for none
  // Only page commands carry modifiers of their own; native items keep the platform's default.
  platform::KeyModifiers modifiers;

  bool isSeparator() const { return std::holds_alternative<std::monostate>(command); }
};

struct TopLevelMenu {
  std::string_view title;  // empty for the application menu, which the platform names
  std::span<const MenuEntry> entries;
  // The letter that opens the menu with Alt (upper case); distinct per menu and never the key
  // of an Alt shortcut of the table.
  char accessKey = 0;
};

std::span<const TopLevelMenu> mainMenuTable();

}  // namespace vonel::menu
