/*
 * Sets environment variables for this process and remembers their names in one list, so that they
 * can be taken back or kept out of another program's environment.
 */
#include "platform/gtk/own_environment.h"

#include <algorithm>
#include <cstring>
#include <vector>

namespace vonel::platform::gtk {

namespace {

// Holds the pointers, not copies: a name given to setUnlessSet must stay valid while it is listed.
std::vector<const char*>& variablesSetHere() {
  static std::vector<const char*> names;
  return names;
}

}  // namespace

bool setUnlessSet(const char* name, const char* value) {
  // A variable that exists but is empty counts as set too.
  if (g_getenv(name)) return false;
  g_setenv(name, value, FALSE);
  variablesSetHere().push_back(name);
  return true;
}

void takeBack(const char* name) {
  // Leaves alone a variable that setUnlessSet found already set.
  if (!setHere(name)) return;
  g_unsetenv(name);
  std::erase_if(variablesSetHere(),
                [name](const char* set) { return std::strcmp(set, name) == 0; });
}

bool setHere(const char* name) {
  const auto& names = variablesSetHere();
  return std::any_of(names.begin(), names.end(),
                     [name](const char* set) { return std::strcmp(set, name) == 0; });
}

void withoutOwnVariables(GAppLaunchContext* context) {
  for (const char* name : variablesSetHere()) g_app_launch_context_unsetenv(context, name);
}

void removeOwnVariables(std::map<std::string, std::string>& environment) {
  for (const char* name : variablesSetHere()) environment.erase(name);
}

}  // namespace vonel::platform::gtk
