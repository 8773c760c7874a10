#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace Quorvane::Transport::Encoding {

// Standard alphabet with "=" padding, no line breaks.
std::string Base64Encode(const uint8_t* data, size_t length);
// Lenient: "=", CR and LF are skipped anywhere and leftover bits dropped; any other character
// outside the alphabet fails (out then holds what was decoded before it).
bool Base64Decode(std::string_view text, std::vector<uint8_t>& out);
bool Base64UrlDecode(std::string_view text, std::vector<uint8_t>& out);

} // namespace Quorvane::Transport::Encoding
