// The bridge from a page command to the engine page's script hook.
#pragma once

#include <string>
#include <string_view>

namespace vonel::menu {

// Lower-case ASCII letters and underscores, at least one: the only text ever put into the script.
bool isActionIdentifier(std::string_view text);

// The script that hands `actionId` to the page's hook; it does nothing on a page without one.
std::string pageCommandScript(std::string_view actionId);

}  // namespace vonel::menu
