#pragma once

#include <string>

namespace vonel {

// What the status page says while the engine starts: at launch and on every retry.
inline constexpr const char* kStartingMessage = "正在启动 Vonel 本地行情引擎...";

// The shell's own page: the brand word and one message, shown while the engine is not ready
// or after a failure. The message is escaped, since it may carry platform error texts.
std::string statusPageHTML(const std::string& message);

// Escapes &, <, >, " and ' for HTML text and attribute content.
std::string escapeHTML(const std::string& text);

}  // namespace vonel
