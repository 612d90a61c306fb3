// The two parts of an absolute address that the navigation policy looks at.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace vonel {

// The scheme as written (case kept), or none when the address does not start with one.
std::optional<std::string> urlScheme(std::string_view url);

// The host of an address with an authority ("scheme://host"), as written, without user info,
// port or IPv6 brackets; empty for "scheme:///path"; none when there is no authority at all.
std::optional<std::string> urlHost(std::string_view url);

// ASCII lower case; schemes are ASCII by definition.
std::string asciiLowercase(std::string_view text);

}  // namespace vonel
