#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace Quorvane::Transport::Encoding {

using Uuid = std::array<uint8_t, 16>;

// 0-15 for a hexadecimal digit of either case, -1 for any other character.
int HexDigitValue(char c);

// Two lower-case digits per byte.
std::string HexEncode(const uint8_t* data, size_t length);
inline std::string HexEncode(const std::vector<uint8_t>& bytes) {
  return HexEncode(bytes.data(), bytes.size());
}
// Even length of hex digits of either case; on failure out holds the bytes decoded so far.
bool HexDecode(std::string_view text, std::vector<uint8_t>& out);

// Lower-case 8-4-4-4-12.
std::string UuidText(const uint8_t bytes[16]);
inline std::string UuidText(const Uuid& bytes) {
  return UuidText(bytes.data());
}
// Dashes anywhere are ignored; exactly 32 hex digits must remain. No braces or spaces.
bool ParseUuid(std::string_view text, uint8_t out[16]);
inline bool ParseUuid(std::string_view text, Uuid& out) {
  return ParseUuid(text, out.data());
}
// Like ParseUuid after removing whitespace and braces, then compares.
bool UuidTextMatches(std::string_view text, const uint8_t bytes[16]);

// Plain 5-bit encoding, alphabet without I, L, O, U; no padding.
std::string CrockfordBase32Encode(const uint8_t* data, size_t length);

} // namespace Quorvane::Transport::Encoding
