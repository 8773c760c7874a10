/*
 * Gives this client a persistent 128-bit id. The stored text is read through the defaults' read
 * function and parsed; when that yields nothing usable, a random id is made and written back in
 * the form the parser accepts. ClientInstanceId does this once per process and returns the same
 * value afterwards, so the defaults passed by later calls are not consulted.
 */
#include "app/stream/ClientIdentity.h"

#include <sys/random.h>

#include <mutex>

namespace Quorvane::Stream {

const std::string& AppBuildTag() {
  static const std::string tag = "dev";
  return tag;
}

namespace {
int HexValue(char c) {
  if (c >= '0' && c <= '9')
    return c - '0';
  if (c >= 'a' && c <= 'f')
    return c - 'a' + 10;
  if (c >= 'A' && c <= 'F')
    return c - 'A' + 10;
  return -1;
}
} // namespace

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
    // Reading text[i + 1] stays in range: the groups between the hyphens have even lengths, so the
    // last pair starts at index 34.
    int hi = HexValue(text[i]);
    int lo = HexValue(text[i + 1]);
    if (hi < 0 || lo < 0)
      return std::nullopt;
    out[byte++] = static_cast<uint8_t>(hi << 4 | lo);
    i += 2;
  }
  return out;
}

std::string UuidText(const Uuid& uuid) {
  static const char kHex[] = "0123456789ABCDEF";
  std::string s;
  for (size_t i = 0; i < 16; ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10)
      s += '-';
    s += kHex[uuid[i] >> 4];
    s += kHex[uuid[i] & 15];
  }
  return s;
}

Uuid RandomUuid() {
  Uuid u{};
  size_t got = 0;
  // getrandom may return fewer bytes than asked for, so each pass continues from got.
  while (got < u.size()) {
    ssize_t n = getrandom(u.data() + got, u.size() - got, 0);
    if (n > 0)
      got += static_cast<size_t>(n);
  }
  // Version 4 and variant bits: a random 0xAB here becomes 0x4B.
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
  std::call_once(once, [&] { value = LoadOrCreateClientInstanceId(defaults); });
  return value;
}

} // namespace Quorvane::Stream
