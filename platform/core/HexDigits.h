#pragma once

#include <string>
#include <string_view>

namespace Quorvane::Platform {

// The value of one hexadecimal digit of either case, or -1 for anything else. Callers parsing
// outside text (UUIDs, percent escapes, raw network names) check for -1 rather than trusting it.
constexpr int HexDigitValue(char c) {
  if (c >= '0' && c <= '9')
    return c - '0';
  if (c >= 'a' && c <= 'f')
    return c - 'a' + 10;
  if (c >= 'A' && c <= 'F')
    return c - 'A' + 10;
  return -1;
}

enum class HexCase { Lower, Upper };

// Two digits per byte, high half first.
inline std::string HexDigits(std::string_view bytes, HexCase letters = HexCase::Lower) {
  const char* digits = letters == HexCase::Lower ? "0123456789abcdef" : "0123456789ABCDEF";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (unsigned char c : bytes) {
    out += digits[c >> 4];
    out += digits[c & 0xF];
  }
  return out;
}

} // namespace Quorvane::Platform
