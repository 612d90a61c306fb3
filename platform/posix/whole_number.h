// A whole number that is the whole of a text field, as /proc and Vonel's own records write them.
#pragma once

#include <charconv>
#include <optional>
#include <string_view>

namespace vonel::platform {

template <typename T>
std::optional<T> wholeNumber(std::string_view text) {
  T value{};
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

}  // namespace vonel::platform
