/*
 * Builds and reads the file names that carry a claimed file's serial and delivered numbers, so
 * that progress can be read from a directory listing alone. parseClaimedFileName is the single
 * test of what a claimed file is: the listing and isQueueFileName both rely on it, and it must
 * keep accepting what claimedFileName writes.
 */
#include "alerts/queue_file.h"

#include <algorithm>
#include <charconv>
#include <string_view>
#include <utility>

namespace vonel::alerts {

namespace {

constexpr std::string_view kClaimedPrefix = ".notify_queue.jsonl.claimed-";
constexpr std::string_view kLegacyClaimedName = ".notify_queue.jsonl.claimed";

// Plain decimal digits only: no sign, no spaces, nothing after them.
std::optional<std::uint64_t> decimal(std::string_view digits) {
  if (digits.empty()) return std::nullopt;
  if (!std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; }))
    return std::nullopt;
  std::uint64_t value = 0;
  const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  // A value beyond 64 bits, such as 18446744073709551616, is rejected here rather than wrapped.
  if (error != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
  return value;
}

}  // namespace

std::string queueFilePath(const std::string& dataDirectory) {
  return dataDirectory + "/" + kQueueFileName;
}

std::string claimedFileName(std::uint64_t serial, std::uint64_t delivered) {
  return std::string(kClaimedPrefix) + std::to_string(serial) + "." + std::to_string(delivered);
}

bool isQueueFileName(const std::string& fileName) {
  return fileName == kQueueFileName || parseClaimedFileName(fileName).has_value();
}

std::optional<ClaimedName> parseClaimedFileName(const std::string& fileName) {
  const std::string_view name(fileName);
  if (name.starts_with(kClaimedPrefix)) {
    const std::string_view rest = name.substr(kClaimedPrefix.size());
    // A name ending in "claimed-3.120" gives serial 3 and delivered 120. The split is at the first
    // dot, so a second one lands in the last part and fails as a non-digit.
    const size_t dot = rest.find('.');
    if (dot == std::string_view::npos) return std::nullopt;
    const auto serial = decimal(rest.substr(0, dot));
    const auto delivered = decimal(rest.substr(dot + 1));
    if (!serial || !delivered) return std::nullopt;
    return ClaimedName{*serial, *delivered, false};
  }
  if (name == kLegacyClaimedName) return ClaimedName{0, 0, true};
  // The older form has no serial and gets 0: "claimed.120" gives 0 and 120. A bare trailing dot is
  // refused.
  if (name.starts_with(kLegacyClaimedName) && name.size() > kLegacyClaimedName.size() + 1 &&
      name[kLegacyClaimedName.size()] == '.') {
    const auto delivered = decimal(name.substr(kLegacyClaimedName.size() + 1));
    if (!delivered) return std::nullopt;
    return ClaimedName{0, *delivered, true};
  }
  return std::nullopt;
}

void createEmptyQueueIfMissing(const std::string& path) {
  platform::createFileIfMissing(path);
}

std::optional<std::vector<std::string>> claimedFileNames(const std::string& dataDirectory) {
  auto names = platform::folderNames(dataDirectory);
  // A missing listing is passed on as nullopt, distinct from the empty list of a directory without
  // claimed files. Names keep the order they came in.
  if (names)
    std::erase_if(*names, [](const std::string& name) { return !parseClaimedFileName(name); });
  return names;
}

}  // namespace vonel::alerts
