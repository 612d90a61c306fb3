/*
 * Builds the script call for a page command; pageCommandScript neither checks nor escapes its
 * argument, so handleWebMenuAction first passes the identifier through isActionIdentifier.
 */
#include "menu/page_command.h"

#include <algorithm>

namespace vonel::menu {

namespace {
constexpr std::string_view kScriptHead = "window.vonelMenuAction && window.vonelMenuAction('";
constexpr std::string_view kScriptTail = "');";
}  // namespace

bool isActionIdentifier(std::string_view text) {
  // std::all_of is true for an empty range, so empty text needs its own test.
  return !text.empty() && std::all_of(text.begin(), text.end(),
                                      [](char c) { return (c >= 'a' && c <= 'z') || c == '_'; });
}

std::string pageCommandScript(std::string_view actionId) {
  std::string script;
  script.reserve(kScriptHead.size() + actionId.size() + kScriptTail.size());
  script.append(kScriptHead).append(actionId).append(kScriptTail);
  return script;
}

}  // namespace vonel::menu
