#include "web/url_parts.h"

namespace vonel {

namespace {

bool isAsciiAlpha(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

bool isSchemeCharacter(char c) {
  return isAsciiAlpha(c) || (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.';
}

// Length of the scheme before its ':', or 0 when the address does not start with a scheme.
size_t schemeLength(std::string_view url) {
  if (url.empty() || !isAsciiAlpha(url.front())) return 0;
  for (size_t i = 1; i < url.size(); ++i) {
    if (url[i] == ':') return i;
    if (!isSchemeCharacter(url[i])) return 0;
  }
  return 0;
}

// A backslash ends the authority as a slash does: web engines read "http://a\b" as host "a".
constexpr std::string_view kAuthorityTerminators = "/?#\\";

}  // namespace

std::optional<std::string> urlScheme(std::string_view url) {
  const size_t length = schemeLength(url);
  if (length == 0) return std::nullopt;
  return std::string(url.substr(0, length));
}

std::optional<std::string> urlHost(std::string_view url) {
  const size_t length = schemeLength(url);
  if (length == 0) return std::nullopt;
  std::string_view rest = url.substr(length + 1);
  if (!rest.starts_with("//")) return std::nullopt;
  rest.remove_prefix(2);

  std::string_view authority = rest.substr(0, rest.find_first_of(kAuthorityTerminators));
  // User info may itself contain '@' only when escaped, so the last one ends it.
  if (const size_t at = authority.rfind('@'); at != std::string_view::npos)
    authority.remove_prefix(at + 1);

  if (authority.starts_with('[')) {
    const size_t close = authority.find(']');
    if (close == std::string_view::npos) return std::string(authority.substr(1));
    return std::string(authority.substr(1, close - 1));
  }
  return std::string(authority.substr(0, authority.find(':')));
}

std::string asciiLowercase(std::string_view text) {
  std::string lowered(text);
  for (char& c : lowered)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return lowered;
}

}  // namespace vonel
