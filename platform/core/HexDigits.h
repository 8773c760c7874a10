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

// Text as one URL path segment whatever it holds: every byte but the unreserved ones (ASCII
// letters and digits, "-", ".", "_", "~", whatever the process locale calls a letter) as "%" and
// two upper-case digits, and "." and ".." spelled out too, as a URL parser would fold those dot
// segments into their parent and move the request to another route.
inline std::string PercentEncodedPathSegment(std::string_view text) {
  if (text == "." || text == "..")
    return text.size() == 1 ? "%2E" : "%2E%2E";
  std::string out;
  for (char c : text) {
    const bool plain = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                       c == '-' || c == '.' || c == '_' || c == '~';
    out += plain ? std::string(1, c) : "%" + HexDigits(std::string_view(&c, 1), HexCase::Upper);
  }
  return out;
}

} // namespace Quorvane::Platform
