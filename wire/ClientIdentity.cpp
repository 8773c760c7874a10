/*
 * Gives the client a lasting random id and a readable device name. ClientInstanceId runs
 * LoadOrCreateClientInstanceId once, which parses the stored text or makes a fresh id and writes
 * it back. The device name takes a separate path: LocalDeviceName reads the system, and
 * DeviceNameFrom chooses from the plain strings it is given.
 */
#include "wire/ClientIdentity.h"
#include "platform/core/BoundedFile.h"
#include "platform/core/HexDigits.h"

#include <cstdio>
#include <unistd.h>

#include <sys/random.h>

#include <mutex>

namespace Quorvane::Stream {

const std::string& AppBuildTag() {
  static const std::string tag = "dev";
  return tag;
}

std::optional<Uuid> ParseUuid(std::string_view text) {
  if (text.size() != 36)
    return std::nullopt;
  Uuid out{};
  size_t byte = 0;
  for (size_t i = 0; i < 36;) {
    if (i == 8 || i == 13 || i == 18 || i == 23) {
      if (text[i] != '-')
        return std::nullopt;
      ++i;
      continue;
    }
    // Every group has an even number of digits, so a pair never straddles a hyphen position and i
    // + 1 stays within the 36 characters; the last pair is at 34 and 35.
    int hi = Platform::HexDigitValue(text[i]);
    int lo = Platform::HexDigitValue(text[i + 1]);
    if (hi < 0 || lo < 0)
      return std::nullopt;
    out[byte++] = static_cast<uint8_t>(hi << 4 | lo);
    i += 2;
  }
  return out;
}

std::string UuidText(const Uuid& uuid) {
  std::string s;
  for (size_t i = 0; i < 16; ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10)
      s += '-';
    s += Platform::HexDigits(std::string_view(reinterpret_cast<const char*>(&uuid[i]), 1),
                             Platform::HexCase::Upper);
  }
  return s;
}

Uuid RandomUuid() {
  Uuid u{};
  size_t got = 0;
  while (got < u.size()) {
    // getrandom may deliver fewer bytes than asked for, so each round continues behind those
    // already received; a failed call adds nothing and is repeated.
    ssize_t n = getrandom(u.data() + got, u.size() - got, 0);
    if (n > 0)
      got += static_cast<size_t>(n);
  }
  // Version 4 goes in the high half of byte 6 and the variant in the top two bits of byte 8: 0xFF
  // becomes 0x4F and 0xBF.
  u[6] = static_cast<uint8_t>((u[6] & 0x0F) | 0x40);
  u[8] = static_cast<uint8_t>((u[8] & 0x3F) | 0x80);
  return u;
}

Uuid LoadOrCreateClientInstanceId(const IdentityDefaults& defaults) {
  if (defaults.read) {
    if (auto stored = defaults.read(kClientInstanceIdKey)) {
      if (auto parsed = ParseUuid(*stored))
        return *parsed;
    }
  }
  Uuid fresh = RandomUuid();
  if (defaults.write)
    defaults.write(kClientInstanceIdKey, UuidText(fresh));
  return fresh;
}

Uuid ClientInstanceId(const IdentityDefaults& defaults) {
  static std::once_flag once;
  static Uuid value{};
  // Only the first caller's defaults are used; concurrent callers wait here until the value is
  // set.
  std::call_once(once, [&] { value = LoadOrCreateClientInstanceId(defaults); });
  return value;
}

namespace {
// One value of a machine-info line: quotes removed and backslash escapes resolved.
std::string Unquote(std::string_view value) {
  std::string out;
  char quote = 0;
  for (size_t i = 0; i < value.size(); ++i) {
    const char c = value[i];
    if (!quote && (c == '"' || c == '\'')) {
      quote = c;
    } else if (quote && c == quote) {
      // A closing quote does not end the value: text after it is still appended, as in a shell
      // word.
      quote = 0;
    } else if (c == '\\' && i + 1 < value.size() && quote != '\'') {
      out += value[++i];
    } else {
      out += c;
    }
  }
  return out;
}

std::string_view Trim(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t'))
    text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\r'))
    text.remove_suffix(1);
  return text;
}
} // namespace

std::string DeviceNameFrom(std::string_view machineInfo, std::string_view hostName) {
  std::string pretty;
  while (!machineInfo.empty()) {
    const size_t end = machineInfo.find('\n');
    std::string_view line = Trim(machineInfo.substr(0, end));
    machineInfo = end == std::string_view::npos ? std::string_view() : machineInfo.substr(end + 1);
    constexpr std::string_view key = "PRETTY_HOSTNAME=";
    // A later assignment replaces an earlier one.
    if (line.substr(0, key.size()) == key)
      pretty = Unquote(line.substr(key.size()));
  }
  if (!Trim(pretty).empty())
    return pretty;
  if (!hostName.empty())
    return std::string(hostName);
  return "Linux";
}

std::string LocalDeviceName() {
  const std::string info =
      Platform::ReadBoundedFile("/etc/machine-info", {Platform::kSystemFileBound, true}).text;
  char host[256] = {};
  // The last byte is never offered to gethostname, so a truncated name still ends in zero.
  if (gethostname(host, sizeof host - 1) != 0)
    host[0] = 0;
  return DeviceNameFrom(info, host);
}

} // namespace Quorvane::Stream
