#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace Quorvane::Stream {

// Little-endian reads at an offset the caller has already bounds-checked.
inline uint64_t LoadLittleEndian(std::span<const uint8_t> bytes, size_t at, size_t count) {
  uint64_t value = 0;
  for (size_t i = 0; i < count; ++i)
    value |= uint64_t{bytes[at + i]} << (8 * i);
  return value;
}
inline uint16_t LoadU16(std::span<const uint8_t> b, size_t at) {
  return static_cast<uint16_t>(LoadLittleEndian(b, at, 2));
}
inline uint32_t LoadU32(std::span<const uint8_t> b, size_t at) {
  return static_cast<uint32_t>(LoadLittleEndian(b, at, 4));
}
inline uint64_t LoadU64(std::span<const uint8_t> b, size_t at) {
  return LoadLittleEndian(b, at, 8);
}

// Appends little-endian integers to a growing buffer.
class ByteWriter {
public:
  explicit ByteWriter(std::vector<uint8_t>& out) : out_(out) {}
  void U8(uint8_t v) { out_.push_back(v); }
  void U16(uint16_t v) { Put(v, 2); }
  void U32(uint32_t v) { Put(v, 4); }
  void U64(uint64_t v) { Put(v, 8); }
  void I16(int16_t v) { Put(static_cast<uint16_t>(v), 2); }
  void Bytes(std::span<const uint8_t> b) { out_.insert(out_.end(), b.begin(), b.end()); }

private:
  void Put(uint64_t v, size_t n) {
    for (size_t i = 0; i < n; ++i)
      out_.push_back(static_cast<uint8_t>(v >> (8 * i)));
  }
  std::vector<uint8_t>& out_;
};

} // namespace Quorvane::Stream
