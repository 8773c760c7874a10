#pragma once
// Our small files that are one JSON object of string members (a host key reference, a trust
// record) are read here. nlohmann decodes the strings (escapes, surrogate pairs, UTF-8); this
// refuses what such a file may not hold besides.

#include <map>
#include <string>
#include <string_view>

namespace Quorvane::Transport {

// The members of text that is exactly one JSON object whose values are all strings. False for
// anything else, and for a nested value, a repeated key, a NUL in a key or value (from \u0000)
// and a byte-order mark in front (which nlohmann would skip).
bool ReadFlatJsonObject(std::string_view text, std::map<std::string, std::string>& out);

} // namespace Quorvane::Transport
