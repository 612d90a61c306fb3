// The text of the notification queue: lines, blank lines and alert entries.
//
// The engine appends one JSON object per line. These functions are pure: they take bytes as read
// from the file and never touch the file system.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vonel::alerts {

inline constexpr const char* kDefaultAlertTitle = "Vonel";
// What one alert may carry to the desktop, in UTF-8 bytes, the ellipsis of a cut text included.
inline constexpr size_t kMaxTitleBytes = 1024;
inline constexpr size_t kMaxSubtitleBytes = 1024;
inline constexpr size_t kMaxBodyBytes = 16 * 1024;
inline constexpr const char* kCutMark = "\xE2\x80\xA6";  // U+2026

struct Alert {
  std::string title;
  std::string subtitle;
  std::string body;
  bool operator==(const Alert&) const = default;
};

struct QueueLine {
  std::string_view bytes;
  // False when the line holds a byte sequence that is not UTF-8; such a line is never an entry.
  bool validUtf8 = true;
};

// Cuts `text` at every line-break character (U+000A, U+000B, U+000C, U+000D, U+0085, U+2028,
// U+2029); each ends a line on its own. Bytes that are not UTF-8 never end a line, they only
// spoil the line they are in. The piece after the last break is a line too, possibly empty.
std::vector<QueueLine> splitQueueLines(std::string_view text);

// True for a line that is empty or holds only tabs and Unicode space separators (Zs).
bool isBlankLine(const QueueLine& line);

// True when no line of `text` holds anything but blanks.
bool isBlankText(std::string_view text);

// Drops control characters (Unicode category Cc) other than line feed and tab from UTF-8 text.
std::string withoutControlCharacters(std::string_view text);

// `text` (UTF-8) when it fits in `maxBytes`; otherwise cut at a character boundary so that the
// cut mark still fits, followed by the mark.
std::string cappedText(std::string text, size_t maxBytes);

// The alert of one line: a JSON text whose top-level value is an object; none otherwise. Its
// texts are cleaned of control characters and capped, so no alert outgrows what a desktop
// notification or the banner can take.
std::optional<Alert> parseAlertLine(std::string_view line);

// `line` with U+FFFD in place of each ill-formed UTF-8 sequence (each maximal part of one, as
// decoders replace them) and of each JSON escape of a lone surrogate (\uD800 to \uDFFF not in a
// high-low pair, which no JSON parser turns into UTF-8); none when nothing needed replacing.
std::optional<std::string> mendedLine(std::string_view line);

// What one line that is not blank gives: its alert (from the mended text where it needed
// mending), and whether it was mended. No alert: the line is dropped.
struct LineReading {
  std::optional<Alert> alert;
  bool mended = false;
};
LineReading readAlertLine(const QueueLine& line);

// Every alert of `text`, in line order; lines that are blank or not an entry even once mended
// are dropped alone.
std::vector<Alert> alertsFromQueueText(std::string_view text);

}  // namespace vonel::alerts
