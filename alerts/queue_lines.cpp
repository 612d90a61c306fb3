/*
 * Turns raw queue bytes into alerts: text is split into lines, blank ones are recognised, and the
 * others are parsed as JSON, after mending where needed. Splitting, the blank test and mending all
 * rest on decodeAt, so they agree on what well-formed UTF-8 is. Nothing here keeps state between
 * calls. A QueueLine only views the caller's bytes, which must outlive it, while an Alert owns its
 * texts.
 */
#include "alerts/queue_lines.h"

#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>

namespace vonel::alerts {

namespace {

// Lies above U+10FFFF, so it can't be mistaken for a decoded character.
constexpr char32_t kInvalid = 0xFFFFFFFF;

struct Decoded {
  char32_t codePoint;  // kInvalid for a byte that starts no well-formed sequence
  size_t length;       // bytes consumed; 1 for an invalid byte, so no later byte is swallowed
};

// Decodes one well-formed UTF-8 sequence (no overlong forms, no surrogates, at most U+10FFFF).
Decoded decodeAt(std::string_view text, size_t pos) {
  // Does no bounds check: `pos` must lie inside the text, and the length test below has to come
  // before any later byte is read.
  const auto byte = [&](size_t i) { return static_cast<uint8_t>(text[pos + i]); };
  const uint8_t lead = byte(0);
  if (lead < 0x80) return {lead, 1};

  size_t length = 0;
  char32_t codePoint = 0;
  char32_t minimum = 0;
  // 0x80 to 0xBF only continue a sequence, 0xC0 and 0xC1 could start only overlong forms, and
  // leads above 0xF4 would pass U+10FFFF; all of these end in the last branch.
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
    // Each continuation byte adds six bits: E2 80 A8 goes from 0x2 to 0x80 to 0x2028, a line
    // break.
    codePoint = (codePoint << 6) | (byte(i) & 0x3F);
  }
  // E0 80 AF decodes to 0x2F, below the 0x800 that three bytes must reach, so it is refused as
  // overlong; F4 90 80 80 gives 0x110000 and is too high.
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

// `object` must be a JSON object. A member that is present but empty stays empty; only a missing
// one or one of another type gives the fallback. Cleaning comes before capping, so removed
// characters don't use up the limit.
std::string stringMember(const nlohmann::json& object, const char* name, const char* fallback,
                         size_t maxBytes) {
  const auto member = object.find(name);
  if (member == object.end() || !member->is_string()) return fallback;
  return cappedText(withoutControlCharacters(member->get_ref<const std::string&>()), maxBytes);
}

bool isContinuationByte(char c) {
  return (static_cast<uint8_t>(c) & 0xC0) == 0x80;
}

constexpr const char* kReplacementCharacter = "\xEF\xBF\xBD";  // U+FFFD
// Replaces an escape with another of the same length, which the JSON parser then turns into
// U+FFFD.
constexpr const char* kReplacementEscape = "\\uFFFD";

// The bytes of the ill-formed sequence at `pos`: its lead and the continuation bytes that could
// still have followed it in a well-formed sequence (at least one byte).
size_t illFormedLength(std::string_view text, size_t pos) {
  const auto lead = static_cast<uint8_t>(text[pos]);
  size_t length = 0;
  // These bounds apply to the second byte only; they are narrowed for leads after which part of
  // the range would be overlong, a surrogate or above U+10FFFF.
  uint8_t low = 0x80;
  uint8_t high = 0xBF;
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3;
    if (lead == 0xE0) low = 0xA0;
    if (lead == 0xED) high = 0x9F;  // past it lie the surrogates
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4;
    if (lead == 0xF0) low = 0x90;
    if (lead == 0xF4) high = 0x8F;
  } else {
    return 1;
  }
  size_t taken = 1;
  while (taken < length && pos + taken < text.size()) {
    const auto next = static_cast<uint8_t>(text[pos + taken]);
    // E2 82 41 stops at 0x41 and gives 2, so the "A" survives. ED A0 80 gives 1, as A0 is above
    // 9F, and its other two bytes are then replaced one by one.
    if (next < (taken == 1 ? low : 0x80) || next > (taken == 1 ? high : 0xBF)) break;
    ++taken;
  }
  return taken;
}

// The code unit of a "\uXXXX" escape at `pos`; none when there is none there.
std::optional<unsigned> escapedUnitAt(std::string_view text, size_t pos) {
  // The length test comes first because mendedLine may ask about a position at or past the end.
  if (pos + 6 > text.size() || text[pos] != '\\' || text[pos + 1] != 'u') return std::nullopt;
  unsigned unit = 0;
  for (size_t i = pos + 2; i < pos + 6; ++i) {
    const char c = text[i];
    unit <<= 4;
    if (c >= '0' && c <= '9')
      unit |= static_cast<unsigned>(c - '0');
    else if (c >= 'a' && c <= 'f')
      unit |= static_cast<unsigned>(c - 'a' + 10);
    else if (c >= 'A' && c <= 'F')
      unit |= static_cast<unsigned>(c - 'A' + 10);
    else
      return std::nullopt;
  }
  return unit;
}

bool isHighSurrogate(unsigned unit) {
  return unit >= 0xD800 && unit <= 0xDBFF;
}
bool isLowSurrogate(unsigned unit) {
  return unit >= 0xDC00 && unit <= 0xDFFF;
}

}  // namespace

std::vector<QueueLine> splitQueueLines(std::string_view text) {
  std::vector<QueueLine> lines;
  size_t start = 0;
  bool valid = true;
  size_t pos = 0;
  while (pos < text.size()) {
    const Decoded decoded = decodeAt(text, pos);
    // Only one byte is passed over, so a line break right after a bad byte is still found.
    if (decoded.codePoint == kInvalid) {
      valid = false;
    } else if (isLineBreak(decoded.codePoint)) {
      lines.push_back({text.substr(start, pos - start), valid});
      start = pos + decoded.length;
      valid = true;
    }
    pos += decoded.length;
  }
  // There is thus at least one piece: empty text gives one empty line, and "a\n" gives "a" and an
  // empty one. The file reader relies on this when it takes a single piece to mean that no break
  // was found.
  lines.push_back({text.substr(start), valid});
  return lines;
}

bool isBlankLine(const QueueLine& line) {
  // A line with bad bytes is not blank, so it goes on to be mended. This test also means that
  // decodeAt can't return kInvalid in the loop.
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

// Going byte by byte works because in well-formed UTF-8 bytes below 0x80 are never part of a
// longer character and 0xC2 is only ever a lead.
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
  // A limit of 1024 puts the first cut at 1021, leaving three bytes for the mark. If a character
  // fills bytes 1020 to 1022, the cut steps back to 1020 and the result has 1023 bytes. The zero
  // keeps the subtraction from wrapping.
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
  // Other members are ignored, and no member is required: "{}" gives an alert with the default
  // title and empty texts.
  return Alert{stringMember(value, "title", kDefaultAlertTitle, kMaxTitleBytes),
               stringMember(value, "subtitle", "", kMaxSubtitleBytes),
               stringMember(value, "message", "", kMaxBodyBytes)};
}

std::optional<std::string> mendedLine(std::string_view line) {
  std::string mended;
  bool changed = false;
  mended.reserve(line.size());
  for (size_t pos = 0; pos < line.size();) {
    const Decoded decoded = decodeAt(line, pos);
    if (decoded.codePoint == kInvalid) {
      mended += kReplacementCharacter;
      pos += illFormedLength(line, pos);
      changed = true;
      continue;
    }
    // Bytes outside escapes are copied as they are, a whole character at a time.
    if (line[pos] != '\\') {
      mended.append(line.substr(pos, decoded.length));
      pos += decoded.length;
      continue;
    }
    const std::optional<unsigned> unit = escapedUnitAt(line, pos);
    if (!unit) {
      // Any other escape is two characters; its second may itself be a backslash.
      mended.append(line.substr(pos, 2));
      pos += 2;
      continue;
    }
    if (isHighSurrogate(*unit)) {
      const std::optional<unsigned> next = escapedUnitAt(line, pos + 6);
      if (next && isLowSurrogate(*next)) {
        mended.append(line.substr(pos, 12));
        pos += 12;
        continue;
      }
    }
    if (isHighSurrogate(*unit) || isLowSurrogate(*unit)) {
      mended += kReplacementEscape;
      changed = true;
    } else {
      mended.append(line.substr(pos, 6));
    }
    pos += 6;
  }
  if (!changed) return std::nullopt;
  return mended;
}

LineReading readAlertLine(const QueueLine& line) {
  LineReading reading;
  // Most lines need no mending: only one with a bad byte or an escape can.
  if (line.validUtf8 && line.bytes.find("\\u") == std::string_view::npos) {
    reading.alert = parseAlertLine(line.bytes);
    return reading;
  }
  const std::optional<std::string> mended = mendedLine(line.bytes);
  // The mended string must live until parsing is done, since the parser gets only a view of it.
  reading.alert = parseAlertLine(mended ? std::string_view(*mended) : line.bytes);
  // Set only when an alert came out, so a line that was mended but still dropped doesn't count as
  // mended.
  reading.mended = mended && reading.alert;
  return reading;
}

std::vector<Alert> alertsFromQueueText(std::string_view text) {
  std::vector<Alert> alerts;
  for (const QueueLine& line : splitQueueLines(text)) {
    // readAlertLine would give no alert for a blank line either; this saves the attempt.
    if (isBlankLine(line)) continue;
    if (auto alert = readAlertLine(line).alert) alerts.push_back(std::move(*alert));
  }
  return alerts;
}

}  // namespace vonel::alerts
