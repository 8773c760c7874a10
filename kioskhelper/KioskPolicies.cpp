/*
 * Validates JSON requests and tool output and rewrites them into one normal form. The small checks
 * for numbers, addresses, clock times and day lists feed the larger parsers for power, updates,
 * network and proxy. Those parsers return nothing for input they refuse and otherwise build a new
 * object, with defaults filled in and unknown fields left behind. UpdateWindowKey then reads a
 * window of the shape UpdatesParse produces and decides whether it is open.
 */
#include "kioskhelper/KioskPolicies.h"
#include "platform/core/JsonText.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <ctime>
#include <regex>
#include <sstream>

namespace Quorvane::Kiosk {
namespace {

// Counts UTF-16 units straight from UTF-8 bytes. Continuation bytes add nothing, and a lead byte
// from 0xf0 up adds two, because such a character needs a surrogate pair. One ASCII letter, one
// two-byte letter and one four-byte emoji make 1 + 1 + 2 = 4 units from 7 bytes.
bool Utf16LengthAtMost(const std::string& text, size_t units) {
  size_t count = 0;
  for (unsigned char c : text) {
    if ((c & 0xc0) != 0x80)
      count += c >= 0xf0 ? 2 : 1;
  }
  return count <= units;
}

bool HasSpaceOrControl(const std::string& text) {
  // The bytes must be unsigned here: as negative chars, all non-ASCII text would fall under the
  // 0x20 test.
  for (unsigned char c : text)
    if (c <= 0x20 || c == 0x7f)
      return true;
  // Looks for the UTF-8 forms of U+0085, U+00A0 and U+2028, which the byte test above cannot
  // catch.
  return text.find("\xc2\x85") != std::string::npos || text.find("\xc2\xa0") != std::string::npos ||
         text.find("\xe2\x80\xa8") != std::string::npos;
}

// Changes ASCII letters only, so the result does not depend on the locale and multi-byte
// characters stay intact.
std::string Lower(std::string text) {
  for (char& c : text)
    if (c >= 'A' && c <= 'Z')
      c = char(c - 'A' + 'a');
  return text;
}

} // namespace

bool IsTrue(const json& value) {
  return (value.is_boolean() && value.get<bool>()) || (value.is_number() && value == 1);
}

std::optional<int64_t> WholeNumber(const json& value, int64_t min, int64_t max) {
  if (!value.is_number())
    return std::nullopt;
  if (value.is_number_integer()) {
    // Unsigned values are compared as unsigned, since one above the int64_t range would turn
    // negative if read as signed. The min > 0 test matters because a negative min cast to uint64_t
    // would be huge and refuse everything. max must not be negative.
    if (value.is_number_unsigned()) {
      auto u = value.get<uint64_t>();
      if (u > uint64_t(max) || (min > 0 && u < uint64_t(min)))
        return std::nullopt;
      return int64_t(u);
    }
    auto i = value.get<int64_t>();
    return i >= min && i <= max ? std::optional<int64_t>(i) : std::nullopt;
  }
  // Numbers written with a fraction part pass if they are whole: 15.0 is accepted and 15.5 is not.
  double d = value.get<double>();
  if (!std::isfinite(d) || d != std::floor(d) || d < double(min) || d > double(max))
    return std::nullopt;
  return int64_t(d);
}

std::optional<uint32_t> ParseQuad(const json& value) {
  if (!value.is_string())
    return std::nullopt;
  const auto& text = value.get_ref<const std::string&>();
  uint32_t address = 0;
  int parts = 0;
  size_t start = 0;
  for (;;) {
    size_t end = text.find('.', start);
    std::string part =
        text.substr(start, end == std::string::npos ? std::string::npos : end - start);
    // The limit of three characters keeps stoi in range. Leading zeros are refused because some
    // address readers take them as octal.
    if (part.empty() || part.size() > 3 || (part.size() > 1 && part[0] == '0'))
      return std::nullopt;
    for (char c : part)
      if (c < '0' || c > '9')
        return std::nullopt;
    int n = std::stoi(part);
    // A fifth part ends the parse at once; too few parts are caught after the loop.
    if (n > 255 || ++parts > 4)
      return std::nullopt;
    address = address << 8 | uint32_t(n);
    if (end == std::string::npos)
      break;
    start = end + 1;
  }
  return parts == 4 ? std::optional<uint32_t>(address) : std::nullopt;
}

// Inverse of ParseQuad. As leading zeros are refused there, an accepted text comes back unchanged,
// and equal addresses have equal texts.
std::string QuadString(uint32_t a) {
  return std::to_string(a >> 24) + "." + std::to_string(a >> 16 & 255) + "." +
         std::to_string(a >> 8 & 255) + "." + std::to_string(a & 255);
}

bool UsableUnicast(uint32_t a) {
  return (a >> 24) != 0 && (a >> 24) != 127 && a < 0xe0000000u;
}

// The pattern must match the whole text, which fixes its length at five and makes the substr
// positions below valid. "22:30" gives 22 * 60 + 30 = 1350; "7:00" is refused for its missing
// zero.
std::optional<int> ClockMinutes(const json& value) {
  static const std::regex pattern("([01][0-9]|2[0-3]):[0-5][0-9]");
  if (!value.is_string() || !std::regex_match(value.get<std::string>(), pattern))
    return std::nullopt;
  const auto& text = value.get_ref<const std::string&>();
  return std::stoi(text.substr(0, 2)) * 60 + std::stoi(text.substr(3, 2));
}

// The limit of seven applies before duplicates are dropped. [5, 1, 5] becomes [1, 5]. An empty
// list is accepted here, and callers that need a day check for it themselves.
std::optional<json> Days(const json& value) {
  if (!value.is_array() || value.size() > 7)
    return std::nullopt;
  std::set<int64_t> days;
  for (const auto& day : value) {
    auto n = WholeNumber(day, 0, 6);
    if (!n)
      return std::nullopt;
    days.insert(*n);
  }
  return json(std::vector<int64_t>(days.begin(), days.end()));
}

// An explicit null counts the same as a missing key, so either one selects the default.
bool Absent(const json& object, const char* key) {
  auto it = object.find(key);
  return it == object.end() || it->is_null();
}

json PowerDefault() {
  return {
      {"screenOffMinutes", 15},
      {"sleepMinutes", 0},
      {"schedule",
       {{"enabled", false}, {"sleepAt", "22:00"}, {"wakeAt", "07:00"}, {"days", {1, 2, 3, 4, 5}}}}};
}

// Both minute values are required; the schedule and each of its parts may be left out. The
// fallbacks repeat the values in PowerDefault, so the two must be changed together.
std::optional<json> PowerParse(const json& value) {
  if (!value.is_object() || !value.contains("screenOffMinutes") || !value.contains("sleepMinutes"))
    return std::nullopt;
  auto screen = WholeNumber(value["screenOffMinutes"], 0, 240);
  auto sleep = WholeNumber(value["sleepMinutes"], 0, 240);
  if (!screen || !sleep)
    return std::nullopt;
  json schedule = Absent(value, "schedule") ? json::object() : value["schedule"];
  if (!schedule.is_object())
    return std::nullopt;
  bool enabled = false;
  if (!Absent(schedule, "enabled")) {
    if (!schedule["enabled"].is_boolean())
      return std::nullopt;
    enabled = schedule["enabled"].get<bool>();
  }
  json sleepAt = Absent(schedule, "sleepAt") ? json("22:00") : schedule["sleepAt"];
  json wakeAt = Absent(schedule, "wakeAt") ? json("07:00") : schedule["wakeAt"];
  // Times and days are checked even when the schedule is off, so a disabled schedule cannot carry
  // malformed values.
  auto sleepMinutes = ClockMinutes(sleepAt), wakeMinutes = ClockMinutes(wakeAt);
  auto days = Days(Absent(schedule, "days") ? json{1, 2, 3, 4, 5} : schedule["days"]);
  if (!sleepMinutes || !wakeMinutes || !days)
    return std::nullopt;
  // An enabled schedule needs at least one day and two different times. A disabled one may have an
  // empty day list or equal times.
  if (enabled && (days->empty() || *sleepMinutes == *wakeMinutes))
    return std::nullopt;
  return json{{"screenOffMinutes", *screen},
              {"sleepMinutes", *sleep},
              {"schedule",
               {{"enabled", enabled}, {"sleepAt", sleepAt}, {"wakeAt", wakeAt}, {"days", *days}}}};
}

json UpdatesDefault() {
  return {{"automatic", false},
          {"window", {{"start", "02:00"}, {"end", "05:00"}, {"days", {0, 1, 2, 3, 4, 5, 6}}}}};
}

// A missing window takes the default one, but a window that is given must have both start and end.
// Start may be later than end, which UpdateWindowKey reads as a window across midnight.
std::optional<json> UpdatesParse(const json& value) {
  if (!value.is_object())
    return std::nullopt;
  bool automatic = false;
  if (!Absent(value, "automatic")) {
    if (!value["automatic"].is_boolean())
      return std::nullopt;
    automatic = value["automatic"].get<bool>();
  }
  json window = Absent(value, "window") ? UpdatesDefault()["window"] : value["window"];
  if (!window.is_object() || !window.contains("start") || !window.contains("end"))
    return std::nullopt;
  if (!ClockMinutes(window["start"]) || !ClockMinutes(window["end"]))
    return std::nullopt;
  auto days = Days(Absent(window, "days") ? json{0, 1, 2, 3, 4, 5, 6} : window["days"]);
  // Unlike in PowerParse, an empty day list is refused even when automatic is false.
  if (!days || days->empty())
    return std::nullopt;
  return json{{"automatic", automatic},
              {"window", {{"start", window["start"]}, {"end", window["end"]}, {"days", *days}}}};
}

std::optional<json> NetParse(const json& request) {
  // One letter plus at most 14 more characters keeps within the 15 that Linux allows for an
  // interface name. The leading letter also means the name cannot be taken for a command-line
  // option.
  static const std::regex adapterPattern("[a-z][a-z0-9_.-]{0,14}");
  auto adapter = request.find("adapter");
  if (adapter == request.end() || !adapter->is_string() ||
      !std::regex_match(adapter->get<std::string>(), adapterPattern))
    return std::nullopt;
  auto mode = request.find("mode");
  if (mode == request.end() || (*mode != "dhcp" && *mode != "static"))
    return std::nullopt;
  json dns = json::array();
  if (!Absent(request, "dns")) {
    const auto& list = request["dns"];
    if (!list.is_array() || list.size() > 4)
      return std::nullopt;
    for (const auto& entry : list) {
      auto address = ParseQuad(entry);
      if (!address || !UsableUnicast(*address))
        return std::nullopt;
      std::string text = QuadString(*address);
      // Duplicates are dropped and the order of first appearance is kept. The limit of four above
      // counts them still.
      if (std::find(dns.begin(), dns.end(), text) == dns.end())
        dns.push_back(text);
    }
  }
  json result = {{"adapter", *adapter}, {"dhcp", *mode == "dhcp"}, {"dns", dns}};
  // DHCP ends here, so any ip, prefix or gateway in the request is neither checked nor passed on.
  if (*mode == "dhcp")
    return result;
  // The contains test must come first, because operator[] on a const JSON object is undefined for
  // a missing key.
  auto ip = request.contains("ip") ? ParseQuad(request["ip"]) : std::nullopt;
  auto prefix = request.contains("prefix") ? WholeNumber(request["prefix"], 1, 32) : std::nullopt;
  if (!ip || !UsableUnicast(*ip) || !prefix)
    return std::nullopt;
  // Shifting a 32-bit value by 32 is undefined, hence the separate case for /32. For /24 the shift
  // leaves 0xff, and its inverse is 0xffffff00.
  uint32_t mask = *prefix == 32 ? 0xffffffffu : ~(0xffffffffu >> *prefix);
  uint32_t network = *ip & mask, broadcast = *ip | ~mask;
  if (*prefix <= 30 && (*ip == network || *ip == broadcast))
    return std::nullopt;
  result["ip"] = QuadString(*ip);
  result["prefix"] = *prefix;
  result["mask"] = QuadString(mask);
  auto gateway = request.find("gateway");
  // A missing key, null and an empty string all mean no gateway, and the result then has no such
  // key.
  bool noGateway = gateway == request.end() || gateway->is_null() ||
                   (gateway->is_string() && gateway->get_ref<const std::string&>().empty());
  if (!noGateway) {
    auto gw = ParseQuad(*gateway);
    // The gateway must lie in the same network and differ from the host. With /32 no gateway can
    // pass, since the only address in that network is the host itself.
    if (!gw || !UsableUnicast(*gw) || *gw == *ip || (*gw & mask) != network ||
        (*prefix <= 30 && (*gw == network || *gw == broadcast)))
      return std::nullopt;
    result["gateway"] = QuadString(*gw);
  }
  return result;
}

// Upper-case letters are refused, so callers lower the text first. Each label has 1 to 63
// characters and neither starts nor ends with a hyphen.
bool HostnameValid(const std::string& host) {
  static const std::regex digits("[0-9.]+");
  static const std::regex labels(
      "[a-z0-9]([a-z0-9-]{0,61}[a-z0-9])?(\\.[a-z0-9]([a-z0-9-]{0,61}[a-z0-9])?)*");
  if (host.empty() || host.size() >= 254)
    return false;
  if (std::regex_match(host, digits))
    return ParseQuad(host).has_value();
  return std::regex_match(host, labels);
}

namespace {

std::optional<json> ParsePac(const json& value) {
  if (!value.is_string())
    return std::nullopt;
  std::string url = value.get<std::string>();
  if (url.empty() || !Utf16LengthAtMost(url, 2048) || HasSpaceOrControl(url))
    return std::nullopt;
  // scheme "://" authority rest, cut by hand (the portal's text; no regular expression recursion).
  const size_t sep = url.find("://");
  if (sep == std::string::npos || sep == 0 || !std::isalpha(static_cast<unsigned char>(url[0])))
    return std::nullopt;
  for (size_t i = 1; i < sep; ++i) {
    const char c = url[i];
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '+' && c != '.' && c != '-')
      return std::nullopt;
  }
  std::string scheme = Lower(url.substr(0, sep));
  // The search starts after "://", so the slashes of the separator are not taken for the end of
  // the authority.
  const size_t authorityEnd = url.find_first_of("/?#", sep + 3);
  std::string authority = url.substr(
      sep + 3, authorityEnd == std::string::npos ? std::string::npos : authorityEnd - sep - 3);
  std::string rest = authorityEnd == std::string::npos ? std::string() : url.substr(authorityEnd);
  // An '@' would mean user information in front of the host, which is refused.
  if ((scheme != "http" && scheme != "https") || authority.find('@') != std::string::npos)
    return std::nullopt;
  std::string host = authority, port;
  // Bracketed IPv6 addresses do not get through: either the part after the last colon fails the
  // port pattern or HostnameValid refuses the brackets.
  if (auto colon = authority.rfind(':'); colon != std::string::npos) {
    host = authority.substr(0, colon);
    port = authority.substr(colon + 1);
    static const std::regex portPattern("[0-9]{1,5}");
    // The pattern runs first, so stoi sees one to five digits. An empty port, as in "host:", fails
    // it too.
    if (!std::regex_match(port, portPattern) || std::stoi(port) < 1 || std::stoi(port) > 65535)
      return std::nullopt;
  }
  host = Lower(host);
  if (!HostnameValid(host))
    return std::nullopt;
  return json{{"mode", "auto"},
              {"pacUrl", scheme + "://" + host + (port.empty() ? "" : ":" + port) + rest}};
}

std::optional<json> ParseManual(const json& request) {
  auto server = request.find("server");
  if (server == request.end() || !server->is_string())
    return std::nullopt;
  std::string text = server->get<std::string>();
  if (!Utf16LengthAtMost(text, 300) || HasSpaceOrControl(text))
    return std::nullopt;
  text = Lower(text);
  for (const char* prefix : {"http://", "https://"})
    if (text.rfind(prefix, 0) == 0)
      text = text.substr(std::string(prefix).size());
  if (!text.empty() && text.back() == '/')
    text.pop_back();
  auto colon = text.rfind(':');
  if (colon == std::string::npos)
    return std::nullopt;
  std::string host = text.substr(0, colon), port = text.substr(colon + 1);
  // The first digit may not be 0, which rules out port 0 and leading zeros; the upper bound needs
  // the numeric test below.
  static const std::regex portPattern("[1-9][0-9]{0,4}");
  if (!HostnameValid(host) || !std::regex_match(port, portPattern) || std::stoi(port) > 65535)
    return std::nullopt;
  std::vector<std::string> entries;
  if (!Absent(request, "bypass")) {
    const auto& bypass = request["bypass"];
    if (bypass.is_string()) {
      std::string current;
      // The added ";" flushes the last entry. Neighbouring separators produce empty entries, which
      // the loop over entries skips.
      for (char c : bypass.get<std::string>() + ";") {
        if (c == ';' || c == ',' || c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' ||
            c == '\f') {
          entries.push_back(current);
          current.clear();
        } else {
          current.push_back(c);
        }
      }
    } else if (bypass.is_array()) {
      for (const auto& entry : bypass) {
        if (!entry.is_string())
          return std::nullopt;
        entries.push_back(entry.get<std::string>());
      }
    } else {
      return std::nullopt;
    }
  }
  static const std::regex cidr("[0-9.]+/[0-9]{1,2}");
  json kept = json::array();
  bool excludeSimple = false;
  for (auto entry : entries) {
    entry = Lower(std::string(entry));
    auto first = entry.find_first_not_of(" \t\r\n\v\f");
    if (first == std::string::npos)
      continue;
    entry = entry.substr(first, entry.find_last_not_of(" \t\r\n\v\f") - first + 1);
    // This marker becomes the excludeSimple flag and is not kept in the bypass list.
    if (entry == "<local>") {
      excludeSimple = true;
      continue;
    }
    if (entry.size() > 253)
      return std::nullopt;
    if (std::regex_match(entry, cidr)) {
      auto slash = entry.find('/');
      int bits = std::stoi(entry.substr(slash + 1));
      if (!ParseQuad(entry.substr(0, slash)) || bits < 1 || bits > 32)
        return std::nullopt;
    } else if (entry.rfind("*.", 0) == 0) {
      if (!HostnameValid(entry.substr(2)))
        return std::nullopt;
    } else if (!HostnameValid(entry)) {
      return std::nullopt;
    }
    if (std::find(kept.begin(), kept.end(), entry) == kept.end())
      kept.push_back(entry);
    // The cap applies to distinct entries, so blanks, duplicates and "<local>" do not use it up.
    if (kept.size() > 64)
      return std::nullopt;
  }
  return json{{"mode", "manual"},
              {"host", host},
              {"port", std::stoi(port)},
              {"bypass", kept},
              {"excludeSimple", excludeSimple}};
}

} // namespace

// Only the fields of the chosen mode are looked at; a mode other than these three is refused.
std::optional<json> ProxyParse(const json& request) {
  auto mode = request.find("mode");
  if (mode == request.end() || !mode->is_string())
    return std::nullopt;
  if (*mode == "none")
    return json{{"mode", "none"}};
  if (*mode == "auto")
    return request.contains("pacUrl") ? ParsePac(request["pacUrl"]) : std::nullopt;
  if (*mode == "manual")
    return ParseManual(request);
  return std::nullopt;
}

namespace {

std::string DateKey(time_t t) {
  tm local{};
  localtime_r(&t, &local);
  char text[16];
  strftime(text, sizeof text, "%Y-%m-%d", &local);
  return text;
}

} // namespace

// The key stays the same for the whole of one window, even past midnight, so it can tell one
// window from the next.
std::optional<std::string> UpdateWindowKey(const json& window, double wallSeconds) {
  auto start = ClockMinutes(window.value("start", json()));
  auto end = ClockMinutes(window.value("end", json()));
  if (!start || !end || !window.contains("days"))
    return std::nullopt;
  time_t now = time_t(wallSeconds);
  tm local{};
  localtime_r(&now, &local);
  int minute = local.tm_hour * 60 + local.tm_min, day = local.tm_wday;
  auto has = [&](int d) {
    for (const auto& entry : window["days"])
      if (entry == d)
        return true;
    return false;
  };
  // Window within one day. The end minute is excluded: 02:00 to 05:00 is last open at 04:59.
  if (*start < *end) {
    if (has(day) && minute >= *start && minute < *end)
      return DateKey(now);
    return std::nullopt;
  }
  // Window across midnight, evening part. For 22:00 to 05:00 on day 5, Friday 23:00 is minute
  // 1380, past 1320, and gives Friday's date. Equal start and end also land here and mean 24 hours
  // from the start.
  if (minute >= *start)
    return has(day) ? std::optional<std::string>(DateKey(now)) : std::nullopt;
  // Morning part, which belongs to the previous day. Saturday 02:00 is minute 120, below 300, and
  // (6 + 6) % 7 = 5 finds Friday. Adding 6 instead of subtracting 1 keeps Sunday, 0, from going
  // negative.
  if (minute < *end && has((day + 6) % 7))
    return DateKey(now - 86400); // the window began the day before
  return std::nullopt;
}

std::set<std::string> ZoneNamesFromTzdata(const std::string& text) {
  std::set<std::string> names;
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    std::string kind, a, b;
    // The name is the second field of a "Z" line but the third of an "L" line, whose second field
    // is the link's target. Fields missing from a short line stay empty and are not inserted.
    fields >> kind >> a >> b;
    if (kind == "Z" && !a.empty())
      names.insert(a);
    else if (kind == "L" && !b.empty())
      names.insert(b);
  }
  return names;
}

std::optional<double> NtpdigOffsetMs(const std::string& output) {
  // ntpdig -j prints one JSON object per server; the first with a finite offset counts.
  std::istringstream in(output);
  std::string line;
  while (std::getline(in, line)) {
    // Lines that are not a JSON object, or have no numeric offset, are passed over, so other text
    // in the output does no harm.
    auto parsed = Platform::ParseJson(line);
    if (parsed.is_discarded() || !parsed.is_object())
      continue;
    auto offset = parsed.find("offset");
    if (offset == parsed.end() || !offset->is_number())
      continue;
    double seconds = offset->get<double>();
    // An offset of 1e9 seconds or more is skipped in favour of a later line. The sign is kept:
    // -0.0125 seconds gives -12.5.
    if (std::isfinite(seconds) && std::fabs(seconds) < 1e9)
      return seconds * 1000.0;
  }
  return std::nullopt;
}

} // namespace Quorvane::Kiosk
