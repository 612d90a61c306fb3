/*
 * Makes a UUID's text from sixteen random bytes: two of them get their fixed bits, then all are
 * written as hexadecimal digits with dashes between the groups.
 */
#include "alerts/request_identifier.h"

#include <array>
#include <cstdint>
#include <random>

namespace vonel::alerts {

namespace {

// Straight from the system's random source: identifiers must not repeat across runs either.
std::array<uint8_t, 16> randomBytes() {
  thread_local std::random_device source;
  std::array<uint8_t, 16> bytes{};
  for (size_t i = 0; i < bytes.size(); i += 4) {
    uint32_t word = source();
    // Low byte first: the word 0x11223344 yields 44, 33, 22, 11.
    for (size_t j = 0; j < 4; ++j, word >>= 8) bytes[i + j] = static_cast<uint8_t>(word);
  }
  return bytes;
}

}  // namespace

std::string newRequestIdentifier() {
  std::array<uint8_t, 16> bytes = randomBytes();
  bytes[6] = static_cast<uint8_t>((bytes[6] & 0x0F) | 0x40);  // version 4
  bytes[8] = static_cast<uint8_t>((bytes[8] & 0x3F) | 0x80);  // RFC 4122 variant
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string text;
  text.reserve(36);
  for (size_t i = 0; i < bytes.size(); ++i) {
    // Dashes before these bytes split the 32 digits 8-4-4-4-12, 36 characters in all.
    if (i == 4 || i == 6 || i == 8 || i == 10) text += '-';
    text += kHex[bytes[i] >> 4];
    text += kHex[bytes[i] & 0x0F];
  }
  return text;
}

}  // namespace vonel::alerts
