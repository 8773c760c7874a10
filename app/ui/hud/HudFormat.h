#pragma once
// The HUD's number and time texts. Every formatter takes any input: values that are not finite
// or do not fit give the zero text rather than undefined behaviour.
//
// Threads: any.

#include <cstdint>
#include <string>

namespace Quorvane::Hud {

inline constexpr const char* kDash = "\u2014";
inline constexpr const char* kSep = "  \u00b7  ";

// printf with one double argument; the format is the program's own, never outside input.
// A value that is not finite is written as 0.
std::string hudFormat(const char* format, double value);
// "999", "1 000", "12 345 678", "100.0 M", "1.00 G".
std::string hudCountText(uint64_t count);
// "—" for 0, else megabits with one decimal.
std::string hudMbpsText(uint32_t bitsPerSecond);
// "%02d:%02d" minutes and seconds, seconds cut toward zero and raised to 0.
std::string hudElapsedText(double seconds);
// "%d:%02d", seconds rounded half away from zero and raised to 0.
std::string hudCountdownText(double seconds);
// "%02d:%02d:%02d" in the local time zone.
std::string hudClockText(double secondsSince1970);
// Float to integer, saturating; NaN gives 0.
int64_t SaturatingInt(double value);
// Extended grapheme clusters in UTF-8 text.
size_t GraphemeCount(const std::string& text);
// The first `count` grapheme clusters.
std::string GraphemePrefix(const std::string& text, size_t count);

} // namespace Quorvane::Hud
