// Variables Vonel sets in its own environment for the libraries it runs on. Programs it starts
// get the environment it was started with.
#pragma once

#include <gio/gio.h>

#include <map>
#include <string>

namespace vonel::platform::gtk {

// Sets `name` for this process unless the user set it; true when it did. Only before the
// process's first thread: setenv is not safe while another thread may read the environment.
bool setUnlessSet(const char* name, const char* value);

// Takes back a variable that setUnlessSet set, under the same rule.
void takeBack(const char* name);

// Whether `name` holds a value that setUnlessSet set.
bool setHere(const char* name);

// Keeps the variables set here from programs started with `context`.
void withoutOwnVariables(GAppLaunchContext* context);

// `environment` without the variables set here.
void removeOwnVariables(std::map<std::string, std::string>& environment);

}  // namespace vonel::platform::gtk
