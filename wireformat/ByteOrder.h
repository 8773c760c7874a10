#pragma once
// The byte orders the formats we speak use: little-endian for everything of our own (the stream
// envelope and its records, the USB bridge, gzip's trailer), big-endian for the network's (STUN,
// the relay's sequence and tag). Reads and writes work on raw bytes at any alignment; callers check
// the bounds first.
//
// Threads: any; no state.

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace Quorvane::WireFormat {

namespace ByteOrderDetail {
template <typename T> constexpr T LoadLe(const uint8_t* p) {
  T value = 0;
  for (size_t i = 0; i < sizeof(T); ++i)
    value = static_cast<T>(value | static_cast<T>(T{p[i]} << (8 * i)));
  return value;
}
template <typename T> constexpr T LoadBe(const uint8_t* p) {
  T value = 0;
  for (size_t i = 0; i < sizeof(T); ++i)
    value = static_cast<T>(value | static_cast<T>(T{p[i]} << (8 * (sizeof(T) - 1 - i))));
  return value;
}
template <typename T> constexpr void StoreLe(uint8_t* p, T value) {
  for (size_t i = 0; i < sizeof(T); ++i)
    p[i] = static_cast<uint8_t>(value >> (8 * i));
}
template <typename T> constexpr void StoreBe(uint8_t* p, T value) {
  for (size_t i = 0; i < sizeof(T); ++i)
    p[i] = static_cast<uint8_t>(value >> (8 * (sizeof(T) - 1 - i)));
}
} // namespace ByteOrderDetail

constexpr uint16_t LoadLe16(const uint8_t* p) {
  return ByteOrderDetail::LoadLe<uint16_t>(p);
}
constexpr uint32_t LoadLe32(const uint8_t* p) {
  return ByteOrderDetail::LoadLe<uint32_t>(p);
}
constexpr uint64_t LoadLe64(const uint8_t* p) {
  return ByteOrderDetail::LoadLe<uint64_t>(p);
}
constexpr uint16_t LoadBe16(const uint8_t* p) {
  return ByteOrderDetail::LoadBe<uint16_t>(p);
}
constexpr uint32_t LoadBe32(const uint8_t* p) {
  return ByteOrderDetail::LoadBe<uint32_t>(p);
}
constexpr uint64_t LoadBe64(const uint8_t* p) {
  return ByteOrderDetail::LoadBe<uint64_t>(p);
}

constexpr void StoreLe16(uint8_t* p, uint16_t v) {
  ByteOrderDetail::StoreLe(p, v);
}
constexpr void StoreLe32(uint8_t* p, uint32_t v) {
  ByteOrderDetail::StoreLe(p, v);
}
constexpr void StoreLe64(uint8_t* p, uint64_t v) {
  ByteOrderDetail::StoreLe(p, v);
}
constexpr void StoreBe16(uint8_t* p, uint16_t v) {
  ByteOrderDetail::StoreBe(p, v);
}
constexpr void StoreBe32(uint8_t* p, uint32_t v) {
  ByteOrderDetail::StoreBe(p, v);
}
constexpr void StoreBe64(uint8_t* p, uint64_t v) {
  ByteOrderDetail::StoreBe(p, v);
}

// Little-endian reads from a span at an offset the caller has already bounds-checked; the first
// takes a field of any width up to eight bytes.
inline uint64_t LoadLittleEndian(std::span<const uint8_t> bytes, size_t at, size_t count) {
  uint64_t value = 0;
  for (size_t i = 0; i < count; ++i)
    value |= uint64_t{bytes[at + i]} << (8 * i);
  return value;
}
inline uint16_t LoadU16(std::span<const uint8_t> b, size_t at) {
  return LoadLe16(b.data() + at);
}
inline uint32_t LoadU32(std::span<const uint8_t> b, size_t at) {
  return LoadLe32(b.data() + at);
}
inline uint64_t LoadU64(std::span<const uint8_t> b, size_t at) {
  return LoadLe64(b.data() + at);
}

// Appends little-endian integers to a growing buffer.
class ByteWriter {
public:
  explicit ByteWriter(std::vector<uint8_t>& out) : out_(out) {}
  void U8(uint8_t v) { out_.push_back(v); }
  void U16(uint16_t v) { Put(v); }
  void U32(uint32_t v) { Put(v); }
  void U64(uint64_t v) { Put(v); }
  void I16(int16_t v) { Put(static_cast<uint16_t>(v)); }
  void Bytes(std::span<const uint8_t> b) { out_.insert(out_.end(), b.begin(), b.end()); }

private:
  template <typename T> void Put(T v) {
    uint8_t bytes[sizeof(T)];
    ByteOrderDetail::StoreLe(bytes, v);
    out_.insert(out_.end(), bytes, bytes + sizeof(T));
  }
  std::vector<uint8_t>& out_;
};

} // namespace Quorvane::WireFormat
