#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace Quorvane::Stream {

// Length of the well-formed UTF-8 sequence at the start of bytes (overlong forms, surrogates and
// code points above U+10FFFF are malformed), or 0 when it is malformed or empty.
size_t Utf8SequenceLength(std::span<const uint8_t> bytes);

bool IsValidUtf8(std::span<const uint8_t> bytes);

// The text with every malformed sequence replaced by U+FFFD.
std::string Utf8Repaired(std::span<const uint8_t> bytes);

// The longest prefix of whole characters that fits in maxBytes (input repaired first).
std::string Utf8Prefix(std::string_view text, size_t maxBytes);

inline std::span<const uint8_t> AsBytes(std::string_view s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

} // namespace Quorvane::Stream
