#pragma once
// A small JSON value, a strict parser with a nesting limit, a compact serializer and the 4-byte
// little-endian length prefix: the JSON text form of the daemon's requests, replies and events.
// Numbers are read and written the same whatever the process locale.
//
// Threads: no shared state; values belong to their caller.

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace Quorvane::Usb::QuorvaneUsbControl {

struct JsonMember;

struct Json {
  enum Kind : uint32_t { kNull = 0, kBool = 1, kNumber = 2, kString = 3, kArray = 4, kObject = 5 };
  uint32_t kind = kNull;
  bool flag = false;
  double number = 0;
  std::string text;
  std::vector<Json> items;
  // Not std::pair: a pair of an incomplete type cannot be named inside the type itself (clang with
  // libstdc++ refuses it).
  std::vector<JsonMember> members;

  // The first member with the key, or null when this is no object or has no such member.
  const Json* Get(std::string_view key) const;
  // The first member with the key when it has the asked kind, else the fallback.
  std::string Str(std::string_view key, const std::string& fallback) const;
  bool Flag(std::string_view key, bool fallback) const;
  double Num(std::string_view key, double fallback) const;
};

// One member of an object, in the order it was read or added.
struct JsonMember {
  JsonMember() = default;
  JsonMember(std::string key, Json value) : first(std::move(key)), second(std::move(value)) {}
  std::string first;
  Json second;
};

// Containers may nest this deep below the top value.
inline constexpr int kMaxDepth = 32;

bool Parse(std::string_view text, Json& out);
std::string Quote(std::string_view text);
std::string Serialize(const Json& value);
void EncodeLength(uint32_t length, uint8_t out[4]);
uint32_t DecodeLength(const uint8_t in[4]);

} // namespace Quorvane::Usb::QuorvaneUsbControl
