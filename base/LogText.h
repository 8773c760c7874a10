#pragma once
// Text bound for a log line, which may carry what a peer, a server or a file chose. A log line is
// one line: a newline or carriage return inside it would start a line of the sender's making (a
// forged "[Auth] signed in as ..." line), and an escape sequence would steer the terminal that
// shows the log. So every C0 control but tab, DEL and the C1 controls (U+0080-U+009F, which some
// terminals obey like ESC [) are shown as escapes (\n, \r, \x1b, \u009b) rather than written. A
// byte that is not part of a well-formed UTF-8 character is shown as \xNN too: a lone 0x9B is
// the C1 introducer itself to a terminal that reads eight-bit controls. A bound, when given, cuts
// the text at a character boundary and marks the cut.
//
// Every layer may include base/: the program's log writer, the transport's own fallback writer and
// the places that put a peer's words in a line all use this one rule.
//
// Threads: any; no state.

#include <cstddef>
#include <cstdio>
#include <string>
#include <string_view>

namespace Quorvane::Base {

inline constexpr size_t kNoLogTextBound = static_cast<size_t>(-1);

namespace LogTextDetail {
inline void AppendEscape(std::string& out, const char* form, unsigned value) {
  char text[8];
  std::snprintf(text, sizeof text, form, value);
  out += text;
}

// Where a cut at `at` or before it lands on a character boundary (never inside a UTF-8 sequence).
inline size_t BoundaryAtOrBefore(std::string_view text, size_t at) {
  while (at > 0 && at < text.size() && (static_cast<unsigned char>(text[at]) & 0xC0) == 0x80)
    --at;
  return at;
}
// How many bytes the well-formed UTF-8 character at `at` takes (its lead byte at least 0x80); 0
// when the bytes there are not one.
inline size_t Utf8CharAt(std::string_view text, size_t at) {
  const auto byte = [&](size_t i) { return static_cast<unsigned char>(text[i]); };
  const unsigned lead = byte(at);
  size_t size = 0;
  unsigned low = 0x80, high = 0xBF; // the second byte's range; narrower where it must be
  if (lead >= 0xC2 && lead <= 0xDF) {
    size = 2;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    size = 3;
    low = lead == 0xE0 ? 0xA0 : 0x80;  // no overlong forms
    high = lead == 0xED ? 0x9F : 0xBF; // no surrogates
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    size = 4;
    low = lead == 0xF0 ? 0x90 : 0x80;
    high = lead == 0xF4 ? 0x8F : 0xBF; // nothing past U+10FFFF
  } else {
    return 0;
  }
  if (at + size > text.size() || byte(at + 1) < low || byte(at + 1) > high)
    return 0;
  for (size_t i = at + 2; i < at + size; ++i)
    if (byte(i) < 0x80 || byte(i) > 0xBF)
      return 0;
  return size;
}
} // namespace LogTextDetail

// The text as one visible line, at most maxBytes of it (before escaping) followed by "…" when cut.
inline std::string LogText(std::string_view text, size_t maxBytes = kNoLogTextBound) {
  bool cut = false;
  if (text.size() > maxBytes) {
    text = text.substr(0, LogTextDetail::BoundaryAtOrBefore(text, maxBytes));
    cut = true;
  }
  std::string out;
  out.reserve(text.size() + (cut ? 3 : 0));
  for (size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c == '\n') {
      out += "\\n";
    } else if (c == '\r') {
      out += "\\r";
    } else if ((c < 0x20 && c != '\t') || c == 0x7F) {
      LogTextDetail::AppendEscape(out, "\\x%02x", c);
    } else if (c < 0x80) {
      out += static_cast<char>(c);
    } else if (const size_t size = LogTextDetail::Utf8CharAt(text, i); size == 0) {
      LogTextDetail::AppendEscape(out, "\\x%02x", c);
    } else if (c == 0xC2 && static_cast<unsigned char>(text[i + 1]) <= 0x9F) {
      LogTextDetail::AppendEscape(out, "\\u%04x", static_cast<unsigned char>(text[++i]));
    } else {
      out.append(text.substr(i, size));
      i += size - 1;
    }
  }
  if (cut)
    out += "\u2026";
  return out;
}

} // namespace Quorvane::Base
