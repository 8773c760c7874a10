#pragma once
// The one way JSON becomes text in this program. Strings that came from outside (a command line,
// a machine's reply, a file, the log, the user's clipboard) may hold bytes that are not UTF-8;
// nlohmann's default encoder throws on them, which aborted the program where the throw crossed a
// main-loop callback and silently dropped requests elsewhere. Here every malformed byte becomes
// U+FFFD, so the text is always valid UTF-8 and encoding never fails.

#include <nlohmann/json.hpp>

#include <string>
#include <string_view>

namespace Quorvane::Platform {

inline std::string JsonText(const nlohmann::json& value, int indent = -1) {
  return value.dump(indent, ' ', false, nlohmann::json::error_handler_t::replace);
}

// True when every sequence is well-formed UTF-8 (no overlong forms, surrogates or code points
// above U+10FFFF).
inline bool IsValidUtf8(std::string_view text) {
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  const auto* end = p + text.size();
  while (p < end) {
    const unsigned char c = *p;
    if (c < 0x80) {
      ++p;
      continue;
    }
    size_t n = 0;
    unsigned char lo = 0x80, hi = 0xBF;
    if (c >= 0xC2 && c <= 0xDF) {
      n = 1;
    } else if (c >= 0xE0 && c <= 0xEF) {
      n = 2;
      lo = c == 0xE0 ? 0xA0 : 0x80;
      hi = c == 0xED ? 0x9F : 0xBF;
    } else if (c >= 0xF0 && c <= 0xF4) {
      n = 3;
      lo = c == 0xF0 ? 0x90 : 0x80;
      hi = c == 0xF4 ? 0x8F : 0xBF;
    } else {
      return false;
    }
    if (size_t(end - p) <= n || p[1] < lo || p[1] > hi)
      return false;
    for (size_t k = 2; k <= n; ++k)
      if ((p[k] & 0xC0) != 0x80)
        return false;
    p += n + 1;
  }
  return true;
}

// Outside text made valid UTF-8 on its own, for places that keep it as text (log lines): the
// text itself when it already is, else with the same replacements as JsonText.
inline std::string ValidUtf8(std::string text) {
  if (IsValidUtf8(text))
    return text;
  return nlohmann::json::parse(JsonText(nlohmann::json(text))).get<std::string>();
}

// True when no bracket in the text (outside strings) nests deeper than the limit. nlohmann parses
// without recursion but copies, compares and writes values recursively, so outside text is
// checked before it is parsed: a value nested deeper than any real message would exhaust the stack
// later. Stray closing brackets never lower the count below zero, so they cannot buy depth.
inline bool JsonNestingWithin(std::string_view text, size_t limit) {
  size_t depth = 0;
  bool inString = false, escaped = false;
  for (char c : text) {
    if (inString) {
      if (escaped)
        escaped = false;
      else if (c == '\\')
        escaped = true;
      else if (c == '"')
        inString = false;
    } else if (c == '"') {
      inString = true;
    } else if (c == '[' || c == '{') {
      if (++depth > limit)
        return false;
    } else if ((c == ']' || c == '}') && depth > 0) {
      --depth;
    }
  }
  return true;
}

// Outside text that nests deeper than this is not JSON to this program: no message, answer or
// file of ours comes near it.
inline constexpr size_t kMaxJsonDepth = 64;

// The one way text from outside (a service's answer, a peer's frame, a page's message, a file)
// becomes a value: the parsed value, or a discarded one (is_discarded()) for text that is not JSON
// or nests deeper than kMaxJsonDepth. Never throws.
inline nlohmann::json ParseJson(std::string_view text) {
  if (!JsonNestingWithin(text, kMaxJsonDepth))
    return nlohmann::json(nlohmann::json::value_t::discarded);
  return nlohmann::json::parse(text, nullptr, false);
}

} // namespace Quorvane::Platform
