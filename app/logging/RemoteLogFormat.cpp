// Wire formats of the remote log: GELF lines, trace ids, Retry-After, the configuration answer and
// the cutting of spool files into chunks.
#include "app/logging/RemoteLog.h"
#include "platform/core/JsonText.h"

#include <nlohmann/json.hpp>

#include <cmath>
#include <cstdlib>
#include <ctime>

namespace Quorvane::Logging::RemoteLogFormat {

namespace {
// Only ASCII ranges match, whatever the locale, so a byte of a multi-byte UTF-8 character is never
// alphanumeric here. In TraceId such a byte ends an id, and it may also stand right before a
// marker.
bool IsAsciiAlnum(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}
// Line feed and carriage return do not count, so the trimming in SplitComponent stops at them and
// keeps them in the message.
bool IsHorizontalSpace(unsigned char c) {
  return c == ' ' || c == '\t' || c == '\v' || c == '\f';
}
} // namespace

// Built on the first call and kept until the program ends, so the reference stays valid.
// ParseLogConfig copies the map before it applies an answer's levels, which leaves these defaults
// untouched.
const std::map<std::string, int>& DefaultCategories() {
  static const std::map<std::string, int> defaults = {
      {"Client", 1},      {"ClientConnect", 1}, {"ClientDecode", 1},
      {"ClientInput", 1}, {"ClientUI", 1},      {"Decoder", 1},
      {"Encoder", 1},     {"Updater", 1},       {"ClientDecodeFrame", 0},
      {"FrameTrace", 0}};
  return defaults;
}

// Looks for an exact, case-sensitive match first, then for the "Transport" prefix, and falls back
// to "Client". FrameTrace maps to itself because the fallback would put it under "Client", whose
// default level is 1 instead of 0.
std::string CategoryFor(const std::string& component) {
  static const std::map<std::string, std::string> table = {{"BrokerClient", "ClientConnect"},
                                                           {"Dgram", "ClientConnect"},
                                                           {"Link", "ClientConnect"},
                                                           {"Connect", "ClientConnect"},
                                                           {"LaunchConnect", "ClientConnect"},
                                                           {"PathHealth", "ClientConnect"},
                                                           {"SessionJoin", "ClientConnect"},
                                                           {"VideoDecoder", "ClientDecode"},
                                                           {"TileDecoder", "ClientDecode"},
                                                           {"InputHandler", "ClientInput"},
                                                           {"Keyboard", "ClientInput"},
                                                           {"Clipboard", "ClientInput"},
                                                           {"Shell", "ClientUI"},
                                                           {"UI", "ClientUI"},
                                                           {"ClientView", "ClientUI"},
                                                           {"StreamSettings", "ClientUI"},
                                                           {"Kiosk", "ClientUI"},
                                                           {"NotchCache", "ClientUI"},
                                                           {"Branding", "ClientUI"},
                                                           {"HUD", "ClientUI"},
                                                           {"MetalRenderer", "ClientUI"},
                                                           {"StreamMetalView", "ClientUI"},
                                                           {"WebcamCapture", "Encoder"},
                                                           {"MicCapture", "Encoder"},
                                                           {"Update", "Updater"},
                                                           {"FrameTrace", "FrameTrace"}};
  auto it = table.find(component);
  if (it != table.end())
    return it->second;
  // Searching backwards from position 0 can only match at the start, so this is a prefix test:
  // "TransportX" matches, "MyTransport" does not.
  if (component.rfind("Transport", 0) == 0)
    return "ClientConnect";
  return "Client";
}

// "[Link]  up " gives ("Link", "up"). The first ']' closes the tag, so a tag cannot contain one.
// When the tag is empty or too long, or nothing follows it, the message comes back whole, with its
// brackets and outer spaces.
std::pair<std::string, std::string> SplitComponent(std::string_view message) {
  if (!message.empty() && message[0] == '[') {
    size_t close = message.find(']');
    if (close != std::string_view::npos) {
      std::string_view tag = message.substr(1, close - 1);
      std::string_view rest = message.substr(close + 1);
      while (!rest.empty() && IsHorizontalSpace(static_cast<unsigned char>(rest.front())))
        rest.remove_prefix(1);
      while (!rest.empty() && IsHorizontalSpace(static_cast<unsigned char>(rest.back())))
        rest.remove_suffix(1);
      // The tag's length counts characters, not bytes.
      size_t tagChars = 0;
      // UTF-8 continuation bytes have the form 10xxxxxx; skipping them counts one per character,
      // so a tag of 64 two-byte characters still passes.
      for (unsigned char c : tag)
        tagChars += (c & 0xC0) != 0x80;
      if (!tag.empty() && tagChars <= 64 && !rest.empty())
        return {std::string(tag), std::string(rest)};
    }
  }
  return {"Client", std::string(message)};
}

// Returns the first id of 16 to 32 ASCII letters or digits that follows "tr=" or "trace=". A
// candidate that fails does not end the search: in "tr=abc trace=0123456789abcdef" the second one
// is returned.
std::optional<std::string> TraceId(std::string_view m) {
  for (size_t i = 0; i < m.size(); ++i) {
    // The marker must begin a word, so the "tr=" inside "str=" or "my_tr=" is passed over.
    if (i > 0) {
      unsigned char before = static_cast<unsigned char>(m[i - 1]);
      if (IsAsciiAlnum(before) || before == '_')
        continue;
    }
    size_t start;
    if (m.compare(i, 3, "tr=") == 0)
      start = i + 3;
    else if (m.compare(i, 6, "trace=") == 0)
      start = i + 6;
    else
      continue;
    size_t n = 0;
    // Counting goes on to 33, one past the longest id, so that a run that is too long is told from
    // one of exactly 32 and is refused instead of cut.
    while (n < 33 && start + n < m.size() && IsAsciiAlnum(static_cast<unsigned char>(m[start + n])))
      ++n;
    if (n < 16 || n > 32)
      continue;
    size_t after = start + n;
    // A dash or underscore here means the value goes on, and a part of a longer id must not be
    // reported as the whole.
    if (after < m.size() && (m[after] == '-' || m[after] == '_'))
      continue;
    return std::string(m.substr(start, n));
  }
  return std::nullopt;
}

// Cuts just before the lead byte of character maxChars + 1, so the last kept character has all its
// bytes. With a limit of 2, "aéb" is cut at byte 3 and gives "aé".
std::string CutCharacters(std::string_view text, size_t maxChars) {
  size_t chars = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    if ((static_cast<unsigned char>(text[i]) & 0xC0) != 0x80) {
      if (chars == maxChars)
        return std::string(text.substr(0, i));
      ++chars;
    }
  }
  return std::string(text);
}

std::string GelfLine(const RemoteLogEntry& e, const std::string& installId,
                     const std::string& deviceName, int64_t dropped) {
  nlohmann::json j = {
      {"version", "1.1"},
      {"host", installId},
      {"short_message", CutCharacters(e.message, kMessageChars)},
      {"level", static_cast<int>(e.level)},
      {"timestamp", e.at},
      {"_install_id", installId},
      {"_device_name", deviceName},
      {"_app", "quorvane-stream"},
      {"_component", e.category},
      {"_source", e.component},
      {"_platform", "Linux"},
      {"_device_kind", "PC"},
      {"_client_version", "dev"},
  };
  // Empty session fields are left out of the line instead of being sent as empty strings.
  if (!e.site.empty())
    j["_site"] = e.site;
  if (!e.sessionMachine.empty())
    j["_session_machine"] = e.sessionMachine;
  if (!e.sessionId.empty())
    j["_session_id"] = e.sessionId;
  // The full message is searched, not the shortened one, so an id beyond the first 2048 characters
  // is still found.
  if (auto trace = TraceId(e.message))
    j["_trace_id"] = *trace;
  if (dropped > 0)
    j["_dropped"] = dropped;
  // Text that is not valid UTF-8 is repaired rather than failing the line.
  return Platform::JsonText(j) + "\n";
}

std::optional<double> ParseRetryAfter(const std::optional<std::string>& field) {
  if (!field || field->empty())
    return std::nullopt;
  const char* begin = field->c_str();
  // strtod would skip leading white space, which a whole-field number may not have.
  if (std::isspace(static_cast<unsigned char>(*begin)))
    return std::nullopt;
  char* end = nullptr;
  double v = std::strtod(begin, &end);
  // The number must reach the field's end: "120" passes, while "120s" and an HTTP date give none.
  if (end != begin + field->size())
    return std::nullopt;
  // Clamping would let NaN through, as it compares false with both bounds. Infinity needs no such
  // test and becomes kMaxRetryAfter.
  if (std::isnan(v))
    return std::nullopt;
  return std::clamp(v, 0.0, kMaxRetryAfter);
}

std::optional<double> ParseInternetDateTime(std::string_view s) {
  // YYYY-MM-DDTHH:MM:SS[.frac](Z|+HH:MM|-HH:MM)
  auto digits = [&](size_t pos, size_t n, int& out) {
    if (pos + n > s.size())
      return false;
    out = 0;
    for (size_t i = 0; i < n; ++i) {
      char c = s[pos + i];
      if (c < '0' || c > '9')
        return false;
      out = out * 10 + (c - '0');
    }
    return true;
  };
  int Y, M, D, h, m, sec;
  // The size test has to come before the first direct index. 20 is the shortest valid length: 19
  // characters up to the seconds, plus "Z".
  if (!digits(0, 4, Y) || s.size() < 20 || s[4] != '-' || !digits(5, 2, M) || s[7] != '-' ||
      !digits(8, 2, D) || (s[10] != 'T' && s[10] != 't') || !digits(11, 2, h) || s[13] != ':' ||
      !digits(14, 2, m) || s[16] != ':' || !digits(17, 2, sec))
    return std::nullopt;
  // Second 60 is let through for leap seconds; timegm carries it into the next minute.
  if (M < 1 || M > 12 || D < 1 || D > 31 || h > 23 || m > 59 || sec > 60)
    return std::nullopt;
  size_t pos = 19;
  double fraction = 0;
  if (pos < s.size() && s[pos] == '.') {
    ++pos;
    double scale = 0.1;
    size_t start = pos;
    while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9') {
      fraction += (s[pos] - '0') * scale;
      scale /= 10;
      ++pos;
    }
    if (pos == start)
      return std::nullopt;
  }
  if (pos >= s.size())
    return std::nullopt; // no time zone
  int offset = 0;
  if (s[pos] == 'Z' || s[pos] == 'z') {
    ++pos;
  } else if (s[pos] == '+' || s[pos] == '-') {
    int oh, om;
    // Each part is checked for length before it is read, so a cut-off zone such as "+02" gives
    // none.
    if (!digits(pos + 1, 2, oh) || pos + 3 >= s.size() || s[pos + 3] != ':' ||
        !digits(pos + 4, 2, om) || oh > 23 || om > 59)
      return std::nullopt;
    offset = (oh * 3600 + om * 60) * (s[pos] == '+' ? 1 : -1);
    pos += 6;
  } else {
    return std::nullopt;
  }
  if (pos != s.size())
    return std::nullopt;
  std::tm tm{};
  tm.tm_year = Y - 1900;
  tm.tm_mon = M - 1;
  tm.tm_mday = D;
  tm.tm_hour = h;
  tm.tm_min = m;
  tm.tm_sec = sec;
  // timegm reads the fields as UTC whatever the machine's time zone. Subtracting the offset then
  // gives the real instant: 12:00+02:00 has an offset of 7200 and becomes 10:00 UTC.
  time_t t = timegm(&tm);
  return static_cast<double>(t) - offset + fraction;
}

// Fields are judged one by one: a missing one or one of the wrong type keeps its default and does
// not spoil the rest of the answer.
std::optional<LogConfig> ParseLogConfig(std::string_view body) {
  auto j = Platform::ParseJson(body);
  if (j.is_discarded() || !j.is_object())
    return std::nullopt;
  LogConfig config;
  config.categories = DefaultCategories();
  if (auto it = j.find("categories"); it != j.end() && it->is_object()) {
    for (const auto& [name, value] : it->items()) {
      if (!value.is_number())
        continue;
      double whole = std::trunc(value.get<double>()); // no integer cast of a huge value
      // Fractions are dropped first, so 1.9 counts as 1. A level such as 3 is ignored and the
      // category keeps its default; a name not among the defaults is added.
      if (whole == 0 || whole == 1 || whole == 2)
        config.categories[name] = static_cast<int>(whole);
    }
  }
  if (auto it = j.find("expiresAt"); it != j.end() && it->is_string())
    config.expiresAt = ParseInternetDateTime(it->get<std::string>());
  double retry = 300;
  if (auto it = j.find("retryAfter"); it != j.end() && it->is_number())
    retry = it->get<double>();
  // NaN has to be replaced before the clamp, which would return it unchanged. After it, 10 becomes
  // 60.
  if (std::isnan(retry))
    retry = 300;
  config.retryAfter = std::clamp(retry, 60.0, kMaxRetryAfter);
  if (auto it = j.find("enabled"); it != j.end() && it->is_boolean())
    config.enabled = it->get<bool>();
  return config;
}

SpoolSendResult SendSpoolBytes(std::string_view bytes,
                               const std::function<PostResult(const std::string&, size_t)>& post) {
  std::string chunk;
  size_t lines = 0;
  // Offset of the first line in the chunk being filled. It moves only after the chunk before it
  // was sent or rejected, so a caller resuming there neither loses a line nor repeats a finished
  // chunk.
  size_t resume = 0;
  auto sendChunk = [&]() -> int {
    if (chunk.empty())
      return 0;
    PostResult r = post(chunk, lines);
    switch (r.kind) {
    case PostResult::sent:
    // A rejected chunk is dropped like a sent one, so it cannot hold back the lines behind it.
    case PostResult::rejected:
      chunk.clear();
      lines = 0;
      return 0;
    case PostResult::overBudget:
      return 2;
    case PostResult::failed:
      return 1;
    case PostResult::signedOut:
      return 3;
    }
    return 1;
  };
  size_t pos = 0;
  while (pos < bytes.size()) {
    size_t lf = bytes.find('\n', pos);
    if (lf == std::string_view::npos)
      break; // a last partial line is not sent
    std::string_view line = bytes.substr(pos, lf + 1 - pos);
    size_t lineStart = pos;
    pos = lf + 1;
    if (line.size() > kBatchBytes)
      continue;
    // The line feed counts towards the size. With lines of 40,000 and 30,000 bytes, the second
    // would make 70,000, so the first is posted alone and resume becomes 40,000; if the second
    // post then fails, the result is {1, 40000}.
    if (chunk.size() + line.size() > kBatchBytes || lines >= kBatchLines) {
      if (int code = sendChunk(); code != 0)
        return {code, resume};
      resume = lineStart;
    }
    chunk.append(line);
    ++lines;
  }
  if (int code = sendChunk(); code != 0)
    return {code, resume};
  // With code 0 the offset carries no position, so the code has to be looked at first.
  return {0, 0};
}

} // namespace Quorvane::Logging::RemoteLogFormat
