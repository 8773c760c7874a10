/*
 * Validates, repairs and trims UTF-8 by walking a byte span one sequence at a time.
 * Utf8SequenceLength decodes the sequence at the front and returns 0 for anything malformed; the
 * callers advance by that result, so a 0 has to be handled or the walk would stand still.
 * Utf8Prefix repairs first, which is why its own loop has no case for 0.
 */
#include "wire/Utf8.h"

namespace Quorvane::Stream {

size_t Utf8SequenceLength(std::span<const uint8_t> b) {
  if (b.empty())
    return 0;
  uint8_t c = b[0];
  if (c < 0x80)
    return 1;
  size_t len;
  uint32_t min;
  uint32_t cp;
  if ((c & 0xE0) == 0xC0) {
    len = 2, min = 0x80, cp = c & 0x1F;
  } else if ((c & 0xF0) == 0xE0) {
    len = 3, min = 0x800, cp = c & 0x0F;
  } else if ((c & 0xF8) == 0xF0) {
    len = 4, min = 0x10000, cp = c & 0x07;
  } else {
    return 0;
  }
  if (b.size() < len)
    return 0;
  for (size_t i = 1; i < len; ++i) {
    if ((b[i] & 0xC0) != 0x80)
      return 0;
    cp = (cp << 6) | (b[i] & 0x3F);
  }
  // The bit pattern alone lets overlong forms through: C0 80 decodes to 0, which is under the
  // two-byte minimum of 0x80 and so refused.
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF))
    return 0;
  return len;
}

bool IsValidUtf8(std::span<const uint8_t> bytes) {
  for (size_t i = 0; i < bytes.size();) {
    size_t n = Utf8SequenceLength(bytes.subspan(i));
    if (n == 0)
      return false;
    i += n;
  }
  return true;
}

std::string Utf8Repaired(std::span<const uint8_t> bytes) {
  std::string out;
  // Only a starting size: one broken byte grows to the three bytes of U+FFFD.
  out.reserve(bytes.size());
  for (size_t i = 0; i < bytes.size();) {
    size_t n = Utf8SequenceLength(bytes.subspan(i));
    if (n == 0) {
      out += "\xEF\xBF\xBD";
      // Skip the lead byte and any continuation bytes that belonged to the broken sequence.
      ++i;
      while (i < bytes.size() && (bytes[i] & 0xC0) == 0x80)
        ++i;
      continue;
    }
    out.append(reinterpret_cast<const char*>(bytes.data() + i), n);
    i += n;
  }
  return out;
}

std::string Utf8Prefix(std::string_view text, size_t maxBytes) {
  std::string repaired = Utf8Repaired(AsBytes(text));
  auto bytes = AsBytes(repaired);
  size_t end = 0;
  while (end < bytes.size()) {
    size_t n = Utf8SequenceLength(bytes.subspan(end));
    if (end + n > maxBytes)
      break;
    end += n;
  }
  return repaired.substr(0, end);
}

} // namespace Quorvane::Stream
