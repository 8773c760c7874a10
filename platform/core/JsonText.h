#pragma once
// The one way JSON becomes text in this program. Strings that came from outside (a command line,
// a machine's reply, a file, the log, the user's clipboard) may hold bytes that are not UTF-8;
// nlohmann's default encoder throws on them, which aborted the program where the throw crossed a
// main-loop callback and silently dropped requests elsewhere. Here every malformed byte becomes
// U+FFFD, so the text is always valid UTF-8 and encoding never fails.

#include <nlohmann/json.hpp>

#include <string>

namespace Quorvane::Platform {

inline std::string JsonText(const nlohmann::json& value, int indent = -1) {
  return value.dump(indent, ' ', false, nlohmann::json::error_handler_t::replace);
}

// Outside text made valid UTF-8 on its own, for places that keep it as text (log lines, titles).
inline std::string ValidUtf8(const std::string& text) {
  const std::string quoted = JsonText(nlohmann::json(text));
  return nlohmann::json::parse(quoted).get<std::string>();
}

} // namespace Quorvane::Platform
