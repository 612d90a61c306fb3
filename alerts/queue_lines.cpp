#include "alerts/queue_lines.h"

#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>

namespace vonel::alerts {

namespace {

constexpr char32_t kInvalid = 0xFFFFFFFF;

struct Decoded {
  char32_t codePoint;  // kInvalid for a byte that starts no well-formed sequence
  size_t length;       // bytes consumed; 1 for an invalid byte, so no later byte is swallowed
};

// Decodes one well-formed UTF-8 sequence (no overlong forms, no surrogates, at most U+10FFFF).
Decoded decodeAt(std::string_view text, size_t pos) {
  const auto byte = [&](size_t i) { return static_cast<uint8_t>(text[pos + i]); };
  const uint8_t lead = byte(0);
  if (lead < 0x80) return {lead, 1};

  size_t length = 0;
  char32_t codePoint = 0;
  char32_t minimum = 0;
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2, codePoint = lead & 0x1F, minimum = 0x80;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3, codePoint = lead & 0x0F, minimum = 0x800;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4, codePoint = lead & 0x07, minimum = 0x10000;
  } else {
    return {kInvalid, 1};
  }
  if (pos + length > text.size()) return {kInvalid, 1};
  for (size_t i = 1; i < length; ++i) {
    if ((byte(i) & 0xC0) != 0x80) return {kInvalid, 1};
    codePoint = (codePoint << 6) | (byte(i) & 0x3F);
  }
  if (codePoint < minimum || codePoint > 0x10FFFF) return {kInvalid, 1};
  if (codePoint >= 0xD800 && codePoint <= 0xDFFF) return {kInvalid, 1};
  return {codePoint, length};
}

bool isLineBreak(char32_t c) {
  return (c >= 0x0A && c <= 0x0D) || c == 0x85 || c == 0x2028 || c == 0x2029;
}

// The tab and the space separators of Unicode category Zs.
bool isBlankCharacter(char32_t c) {
  return c == 0x09 || c == 0x20 || c == 0xA0 || c == 0x1680 || (c >= 0x2000 && c <= 0x200A) ||
         c == 0x202F || c == 0x205F || c == 0x3000;
}

std::string stringMember(const nlohmann::json& object, const char* name, const char* fallback,
                         size_t maxBytes) {
  const auto member = object.find(name);
  if (member == object.end() || !member->is_string()) return fallback;
  return cappedText(withoutControlCharacters(member->get_ref<const std::string&>()), maxBytes);
}

bool isContinuationByte(char c) {
  return (static_cast<uint8_t>(c) & 0xC0) == 0x80;
}

}  // namespace

std::vector<QueueLine> splitQueueLines(std::string_view text) {
  std::vector<QueueLine> lines;
  size_t start = 0;
  bool valid = true;
  size_t pos = 0;
  while (pos < text.size()) {
    const Decoded decoded = decodeAt(text, pos);
    if (decoded.codePoint == kInvalid) {
      valid = false;
    } else if (isLineBreak(decoded.codePoint)) {
      lines.push_back({text.substr(start, pos - start), valid});
      start = pos + decoded.length;
      valid = true;
    }
    pos += decoded.length;
  }
  lines.push_back({text.substr(start), valid});
  return lines;
}

bool isBlankLine(const QueueLine& line) {
  if (!line.validUtf8) return false;
  for (size_t pos = 0; pos < line.bytes.size();) {
    const Decoded decoded = decodeAt(line.bytes, pos);
    if (!isBlankCharacter(decoded.codePoint)) return false;
    pos += decoded.length;
  }
  return true;
}

bool isBlankText(std::string_view text) {
  for (const QueueLine& line : splitQueueLines(text))
    if (!isBlankLine(line)) return false;
  return true;
}

std::string withoutControlCharacters(std::string_view text) {
  std::string kept;
  kept.reserve(text.size());
  for (size_t pos = 0; pos < text.size(); ++pos) {
    const auto byte = static_cast<uint8_t>(text[pos]);
    if (byte < 0x20 && byte != '\n' && byte != '\t') continue;
    if (byte == 0x7F) continue;
    // U+0080 to U+009F, the C1 controls, are 0xC2 0x80 to 0xC2 0x9F.
    if (byte == 0xC2 && pos + 1 < text.size() && static_cast<uint8_t>(text[pos + 1]) <= 0x9F &&
        static_cast<uint8_t>(text[pos + 1]) >= 0x80) {
      ++pos;
      continue;
    }
    kept += text[pos];
  }
  return kept;
}

std::string cappedText(std::string text, size_t maxBytes) {
  if (text.size() <= maxBytes) return text;
  const std::string_view mark(kCutMark);
  size_t cut = maxBytes >= mark.size() ? maxBytes - mark.size() : 0;
  while (cut > 0 && isContinuationByte(text[cut])) --cut;
  text.resize(cut);
  text += mark;
  return text;
}

std::optional<Alert> parseAlertLine(std::string_view line) {
  // Only an object can be an entry: anything else is dropped without being parsed.
  const size_t start = line.find_first_not_of(" \t");
  if (start == std::string_view::npos || line[start] != '{') return std::nullopt;
  const auto value = nlohmann::json::parse(line.begin(), line.end(), nullptr,
                                           /*allow_exceptions=*/false);
  if (!value.is_object()) return std::nullopt;  // also a line that did not parse (discarded)
  return Alert{stringMember(value, "title", kDefaultAlertTitle, kMaxTitleBytes),
               stringMember(value, "subtitle", "", kMaxSubtitleBytes),
               stringMember(value, "message", "", kMaxBodyBytes)};
}

std::vector<Alert> alertsFromQueueText(std::string_view text) {
  std::vector<Alert> alerts;
  for (const QueueLine& line : splitQueueLines(text)) {
    if (!line.validUtf8 || isBlankLine(line)) continue;
    if (auto alert = parseAlertLine(line.bytes)) alerts.push_back(std::move(*alert));
  }
  return alerts;
}

}  // namespace vonel::alerts
