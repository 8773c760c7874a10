#pragma once
// Text bound for a log line, which may carry what a peer, a server or a file chose. A log line is
// one line: a newline or carriage return inside it would start a line of the sender's making (a
// forged "[Auth] signed in as ..." line), and an escape sequence would steer the terminal that
// shows the log. So every C0 control but tab, DEL and the C1 controls (U+0080-U+009F, which some
// terminals obey like ESC [) are shown as escapes (\n, \r, \x1b, \u009b) rather than written. A
// bound, when given, cuts the text at a character boundary and marks the cut.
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
    } else if (c == 0xC2 && i + 1 < text.size() &&
               static_cast<unsigned char>(text[i + 1]) >= 0x80 &&
               static_cast<unsigned char>(text[i + 1]) <= 0x9F) {
      LogTextDetail::AppendEscape(out, "\\u%04x", static_cast<unsigned char>(text[++i]));
    } else {
      out += static_cast<char>(c);
    }
  }
  if (cut)
    out += "\u2026";
  return out;
}

} // namespace Quorvane::Base
