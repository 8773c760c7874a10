/*
 * Turns bytes into Base64 text and back. One encoder and one decoder do the work, and the public
 * functions only choose the alphabet and padding. Neither keeps state between calls, and the
 * decoder works bit by bit, so it needs no groups of four characters.
 */
#include "transport/crypto/Base64.h"

namespace Quorvane::Transport::Encoding {
namespace {

constexpr char kStandard[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

std::string Encode(const uint8_t* data, size_t length, const char* alphabet, bool pad) {
  std::string out;
  // Four characters for each started group of three bytes: 4 bytes give (4 + 2) / 3 * 4 = 8.
  out.reserve((length + 2) / 3 * 4);
  size_t i = 0;
  for (; i + 3 <= length; i += 3) {
    uint32_t v = uint32_t(data[i]) << 16 | uint32_t(data[i + 1]) << 8 | data[i + 2];
    out.push_back(alphabet[v >> 18 & 63]);
    out.push_back(alphabet[v >> 12 & 63]);
    out.push_back(alphabet[v >> 6 & 63]);
    out.push_back(alphabet[v & 63]);
  }
  size_t rest = length - i;
  if (rest == 1) {
    // One byte fills two characters, the second with four zero bits at its end: 0x66 gives 25 and
    // 32, "Zg".
    uint32_t v = uint32_t(data[i]) << 16;
    out.push_back(alphabet[v >> 18 & 63]);
    out.push_back(alphabet[v >> 12 & 63]);
    if (pad)
      out.append("==");
  } else if (rest == 2) {
    uint32_t v = uint32_t(data[i]) << 16 | uint32_t(data[i + 1]) << 8;
    out.push_back(alphabet[v >> 18 & 63]);
    out.push_back(alphabet[v >> 12 & 63]);
    out.push_back(alphabet[v >> 6 & 63]);
    if (pad)
      out.push_back('=');
  }
  return out;
}

bool Decode(std::string_view text, std::vector<uint8_t>& out, bool urlSafe) {
  // Cleared before text is read, so text must not be a view into out.
  out.clear();
  out.reserve(text.size() * 3 / 4);
  uint32_t acc = 0;
  int bits = 0;
  for (unsigned char c : text) {
    if (c == '=' || c == '\r' || c == '\n')
      continue;
    int v;
    if (c >= 'A' && c <= 'Z')
      v = c - 'A';
    else if (c >= 'a' && c <= 'z')
      v = c - 'a' + 26;
    else if (c >= '0' && c <= '9')
      v = c - '0' + 52;
    else if (c == (urlSafe ? '-' : '+'))
      v = 62;
    else if (c == (urlSafe ? '_' : '/'))
      v = 63;
    else
      return false;
    acc = (acc << 6) | static_cast<uint32_t>(v);
    bits += 6;
    // At most 6 bits wait between characters, so one character completes at most one byte. For
    // "QQ", 16 then 16 make the 12 bits 1040; 1040 >> 4 is 0x41 and four bits stay behind.
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<uint8_t>(acc >> bits));
      acc &= (1u << bits) - 1;
    }
  }
  return true;
}

} // namespace

std::string Base64Encode(const uint8_t* data, size_t length) {
  return Encode(data, length, kStandard, true);
}

bool Base64Decode(std::string_view text, std::vector<uint8_t>& out) {
  return Decode(text, out, false);
}

bool Base64UrlDecode(std::string_view text, std::vector<uint8_t>& out) {
  return Decode(text, out, true);
}

} // namespace Quorvane::Transport::Encoding
