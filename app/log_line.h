// Formatting and appending one line of the diagnostic log.
#pragma once

#include <chrono>
#include <string>

namespace vonel {

// "[2025-03-07 09:15:02 +0000] message\n", the time in UTC to the second.
std::string formatLogLine(std::chrono::system_clock::time_point when, const std::string& message);

enum class LogWrite { Written, NotOurs, Failed };

// Appends `line` with one write call; never follows a symbolic link at `path`, never replaces a
// file it cannot open, never blocks on opening and writes only to a regular file that belongs to
// this user (creating it with mode 0600). NotOurs: something else is at the path (another user's
// file, a link, a FIFO, a directory), nothing was written.
LogWrite appendLogLine(const std::string& path, const std::string& line);

}  // namespace vonel
