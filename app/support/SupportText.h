#pragma once
// Small text helpers shared by the support code. Lengths count Unicode scalar values; input is
// repaired to valid UTF-8 first, so a cut never splits a character.

#include <string>
#include <string_view>

namespace Quorvane::Support {

// White space and line breaks trimmed at both ends (ASCII, NEL, NBSP, U+2028, U+2029).
std::string TrimSpace(std::string_view text);
std::string PrefixChars(std::string_view text, size_t count);
std::string SuffixChars(std::string_view text, size_t count);
size_t CountChars(std::string_view text);

} // namespace Quorvane::Support
