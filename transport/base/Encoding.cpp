/*
 * Converts bytes to and from text: hex, hyphenated UUIDs and unpadded base32. Parsing is layered:
 * UuidTextMatches strips decoration and hands over to ParseUuid, which drops hyphens and relies on
 * HexDecode for the digits. The functions keep no state between calls.
 */
#include "transport/base/Encoding.h"

#include <cstdio>
#include <cstring>

namespace Quorvane::Transport::Encoding {
int HexDigitValue(char c) {
  if (c >= '0' && c <= '9')
    return c - '0';
  if (c >= 'a' && c <= 'f')
    return c - 'a' + 10;
  if (c >= 'A' && c <= 'F')
    return c - 'A' + 10;
  return -1;
}

std::string HexEncode(const uint8_t* data, size_t length) {
  static const char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(length * 2);
  for (size_t i = 0; i < length; ++i) {
    out.push_back(kDigits[data[i] >> 4]);
    out.push_back(kDigits[data[i] & 0x0f]);
  }
  return out;
}

// Takes either letter case. Odd length fails with out empty, but a bad digit fails with the bytes
// decoded before it still in out.
bool HexDecode(std::string_view text, std::vector<uint8_t>& out) {
  out.clear();
  if (text.size() % 2 != 0)
    return false;
  out.reserve(text.size() / 2);
  for (size_t i = 0; i < text.size(); i += 2) {
    int hi = HexDigitValue(text[i]);
    int lo = HexDigitValue(text[i + 1]);
    if (hi < 0 || lo < 0)
      return false;
    out.push_back(static_cast<uint8_t>(hi << 4 | lo));
  }
  return true;
}

std::string UuidText(const uint8_t b[16]) {
  // 32 digits, 4 hyphens and the terminating NUL, which the returned string leaves out.
  char buf[37];
  std::snprintf(buf, sizeof buf,
                "%02x%02x%02x%02x-%02x%02x-%02x%02x-%02x%02x-%02x%02x%02x%02x%02x%02x", b[0], b[1],
                b[2], b[3], b[4], b[5], b[6], b[7], b[8], b[9], b[10], b[11], b[12], b[13], b[14],
                b[15]);
  return std::string(buf, 36);
}

// Hyphens are skipped wherever they stand, and out is written only on success.
bool ParseUuid(std::string_view text, uint8_t out[16]) {
  std::string digits;
  digits.reserve(32);
  for (char c : text) {
    if (c != '-')
      digits.push_back(c);
  }
  if (digits.size() != 32)
    return false;
  std::vector<uint8_t> bytes;
  if (!HexDecode(digits, bytes) || bytes.size() != 16)
    return false;
  std::memcpy(out, bytes.data(), 16);
  return true;
}

// Compares bytes rather than characters, so letter case and hyphens make no difference.
bool UuidTextMatches(std::string_view text, const uint8_t bytes[16]) {
  std::string cleaned;
  for (char c : text) {
    if (c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '{' || c == '}')
      continue;
    cleaned.push_back(c);
  }
  uint8_t parsed[16];
  return ParseUuid(cleaned, parsed) && std::memcmp(parsed, bytes, 16) == 0;
}

std::string CrockfordBase32Encode(const uint8_t* data, size_t length) {
  static const char kAlphabet[] = "0123456789ABCDEFGHJKMNPQRSTVWXYZ";
  std::string out;
  // Rounds up to whole characters: 16 bytes are 128 bits, so 26 characters.
  out.reserve((8 * length + 4) / 5);
  uint32_t acc = 0;
  int bits = 0;
  for (size_t i = 0; i < length; ++i) {
    acc = (acc << 8) | data[i];
    bits += 8;
    while (bits >= 5) {
      out.push_back(kAlphabet[(acc >> (bits - 5)) & 0x1f]);
      bits -= 5;
    }
    acc &= (1u << bits) - 1; // keep only pending bits so the accumulator never overflows
  }
  // Leftover bits are padded with zeros on the right: 0xff gives 11111, then 111 becomes 11100, so
  // "ZW".
  if (bits > 0)
    out.push_back(kAlphabet[(acc << (5 - bits)) & 0x1f]);
  return out;
}

} // namespace Quorvane::Transport::Encoding
