/*
 * Builds a complete HTML page by placing one escaped message between two fixed pieces of markup,
 * so callers pass plain text, not HTML.
 */
#include "web/status_page.h"

namespace vonel {

namespace {
constexpr const char* kStatusPageHead =
    "<!doctype html><html><body style=\"background:#0b0f17;color:#94a3b8;font-family:-apple-system,"
    "sans-serif;display:flex;align-items:center;justify-content:center;height:100vh;margin:0;"
    "flex-direction:column;gap:12px;\">\n"
    "<div style=\"font-size:36px;font-weight:800;color:#fff;letter-spacing:-1px;\">Vonel<span "
    "style=\"color:#ef4444;\">.</span></div>\n"
    "<div style=\"font-size:14px;\">";
// Closes the message div that the head leaves open, so the two must change together.
constexpr const char* kStatusPageTail = "</div>\n</body></html>";
}  // namespace

std::string escapeHTML(const std::string& text) {
  std::string escaped;
  escaped.reserve(text.size());
  // One pass over the input never rereads its own output, so the '&' of an added entity is not
  // escaped again: "a&b" gives "a&amp;b".
  for (const char c : text) {
    switch (c) {
      case '&':
        escaped += "&amp;";
        break;
      case '<':
        escaped += "&lt;";
        break;
      case '>':
        escaped += "&gt;";
        break;
      case '"':
        escaped += "&quot;";
        break;
      case '\'':
        escaped += "&#39;";
        break;
      default:
        escaped += c;
    }
  }
  return escaped;
}

std::string statusPageHTML(const std::string& message) {
  return kStatusPageHead + escapeHTML(message) + kStatusPageTail;
}

}  // namespace vonel
