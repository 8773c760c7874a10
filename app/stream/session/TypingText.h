#pragma once
// Text to be typed on the machine, as the characters a user sees (extended grapheme clusters):
// malformed UTF-8 repaired to U+FFFD, trailing lone line feeds and carriage returns dropped.
//
// Threads: any (no state).

#include <string>
#include <string_view>
#include <vector>

namespace Quorvane::Stream {

// Each character as its Unicode scalars, in order; trailing "\n" and "\r" characters removed (a
// CR LF pair is one character and stays).
std::vector<std::u32string> SplitTypingText(std::string_view utf8);

} // namespace Quorvane::Stream
