// WebKit's bubblewrap sandbox for the page's process: turned on where it can work, and checked
// afterwards, so that the shell never reports a confinement the system did not give.
#pragma once

#include <optional>
#include <string>

#include "platform/platform.h"

namespace vonel::platform::gtk {

// Starts the trial run of bubblewrap that the request below waits for, so that it runs while
// the rest of the program starts. Call once, early; without it the request runs it itself.
void startContentSandboxTrial();

// Turns the sandbox on for the default web context; call before the first web view. Answers
// none when it was turned on, else why not. Later calls repeat the first answer.
std::optional<std::string> requestContentSandbox();

// What the system shows of the web content processes started under this process.
ContentConfinement findContentConfinement(const std::optional<std::string>& notRequestedBecause);

}  // namespace vonel::platform::gtk
