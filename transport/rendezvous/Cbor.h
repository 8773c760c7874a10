#pragma once
// The small CBOR subset of rendezvous messages: unsigned integers, byte and text strings, arrays,
// maps with text keys, false, true and null. Writers append bytes directly; the value tree exists
// for reading only.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace Quorvane::Transport::Rendezvous {

inline constexpr int kCborMaxDepth = 8;
inline constexpr uint64_t kCborMaxEntries = 4096;

enum class CborKind : uint8_t {
  Null = 0,
  Bool = 1,
  Uint = 2,
  Text = 3,
  Bytes = 4,
  Array = 5,
  Map = 6
};

struct CborPair;

struct CborValue {
  CborKind kind = CborKind::Null;
  uint8_t boolean = 0;
  uint64_t number = 0;
  std::string text;
  std::vector<uint8_t> bytes;
  std::vector<CborValue> array;
  // Every pair in wire order, duplicates included; lookups see only the first.
  std::vector<CborPair> map;

  // First pair with the key, or null when absent or this is not a map.
  const CborValue* Find(std::string_view key) const;
  bool IsMap() const { return kind == CborKind::Map; }
};

// One map entry: a text key and its value.
struct CborPair {
  std::string first;
  CborValue second;
};

// Zeroes every text and byte string in the value, nested ones included (replies carry keys and
// tickets); the shape stays.
void CborWipe(CborValue& value);

void CborWriteHead(std::vector<uint8_t>& out, uint8_t majorType, uint64_t argument);
void CborWriteText(std::vector<uint8_t>& out, std::string_view text);
void CborWriteUint(std::vector<uint8_t>& out, uint64_t value);
void CborWriteBytes16(std::vector<uint8_t>& out, const uint8_t bytes[16]);
void CborWriteBytes(std::vector<uint8_t>& out, const uint8_t* data, size_t length);

// Reads one item at position (advanced past it); false outside the subset or the limits, leaving
// out partly filled.
bool CborDecodeItem(const uint8_t* data, size_t length, size_t& position, CborValue& out,
                    int depth);

// The first pair's value must be text.
bool CborFindText(const CborValue& map, std::string_view key, std::string& out);
// The first pair's value as non-empty bytes: a byte string, or canonical padded standard Base64.
bool CborReadBytes(const CborValue& map, std::string_view key, std::vector<uint8_t>& out);

// Typed first-pair reads used by the message readers; false leaves out unchanged.
bool CborFindUint(const CborValue& map, std::string_view key, uint64_t& out);
bool CborFindBool(const CborValue& map, std::string_view key, bool& out);
// A byte string of exactly size bytes.
bool CborFindFixedBytes(const CborValue& map, std::string_view key, uint8_t* out, size_t size);

} // namespace Quorvane::Transport::Rendezvous
