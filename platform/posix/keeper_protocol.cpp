/*
 * Converts a KeeperMessage to its text line and back. Both directions search kKinds, so that table
 * alone decides the word for a kind and whether a third field follows. The formatter ends the line
 * with a line feed, which must be removed before parsing.
 */
#include "platform/posix/keeper_protocol.h"

#include <charconv>
#include <vector>

namespace vonel::platform {

namespace {

struct KindName {
  KeeperMessage::Kind kind;
  std::string_view name;
  bool hasRemaining;
};

constexpr KindName kKinds[] = {
    {KeeperMessage::Kind::Started, "started", false},
    {KeeperMessage::Kind::Failed, "failed", false},
    {KeeperMessage::Kind::Exited, "exited", true},
    {KeeperMessage::Kind::Signaled, "signaled", true},
};

// Splits at single spaces without merging them: two in a row give an empty word, so "started  5"
// has three words and is rejected by the count check. One trailing space adds no word.
std::vector<std::string_view> words(std::string_view line) {
  std::vector<std::string_view> found;
  while (!line.empty()) {
    const size_t space = line.find(' ');
    found.push_back(line.substr(0, space));
    if (space == std::string_view::npos) break;
    line.remove_prefix(space + 1);
  }
  return found;
}

// Accepts the text only if the number uses all of it; "12x", an empty text and a value beyond
// int64_t give none.
std::optional<int64_t> number(std::string_view text) {
  int64_t value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (text.empty() || error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

}  // namespace

std::string formatKeeperMessage(const KeeperMessage& message) {
  for (const auto& kind : kKinds) {
    if (kind.kind != message.kind) continue;
    std::string line = std::string(kind.name) + " " + std::to_string(message.value);
    if (kind.hasRemaining) line += message.remaining ? " 1" : " 0";
    return line + "\n";
  }
  return {};
}

std::optional<KeeperMessage> parseKeeperMessage(std::string_view line) {
  const auto parts = words(line);
  for (const auto& kind : kKinds) {
    if (parts.empty() || parts[0] != kind.name) continue;
    // The count must match exactly: "exited 0 1" passes, "exited 0" does not.
    if (parts.size() != (kind.hasRemaining ? 3u : 2u)) return std::nullopt;
    const auto value = number(parts[1]);
    if (!value) return std::nullopt;
    KeeperMessage message{kind.kind, *value, false};
    if (kind.hasRemaining) {
      if (parts[2] != "0" && parts[2] != "1") return std::nullopt;
      message.remaining = parts[2] == "1";
    }
    return message;
  }
  return std::nullopt;
}

}  // namespace vonel::platform
