/*
 * Builds encoded CBOR as byte vectors that nest by concatenation: apart from Head, each builder
 * returns one complete item, and Arr and Map put a count in front of the items they are given.
 * Pairs are neither sorted nor checked, so a test can write duplicate keys in a chosen order.
 */
#pragma once
// Small builders for CBOR test inputs, written independently of the codec's writer.

#include <cstdint>
#include <initializer_list>
#include <string>
#include <utility>
#include <vector>

#include "transport/rendezvous/Cbor.h"

namespace Quorvane::Transport::Rendezvous::TestCbor {

using Bytes = std::vector<uint8_t>;

inline Bytes Head(uint8_t major, uint64_t n) {
  Bytes out;
  const uint8_t m = static_cast<uint8_t>(major << 5);
  if (n < 24)
    return {static_cast<uint8_t>(m | n)};
  // Picks the shortest width that holds n: 255 takes one byte, 256 takes two.
  int width = n <= 0xFF ? 1 : n <= 0xFFFF ? 2 : n <= 0xFFFFFFFFull ? 4 : 8;
  out.push_back(static_cast<uint8_t>(m | (width == 1   ? 24
                                          : width == 2 ? 25
                                          : width == 4 ? 26
                                                       : 27)));
  // Highest byte first: 256 is shifted by 8, then by 0, giving 01 00.
  for (int i = width - 1; i >= 0; --i)
    out.push_back(static_cast<uint8_t>(n >> (8 * i)));
  return out;
}
inline Bytes U(uint64_t v) {
  return Head(0, v);
}
inline Bytes T(const std::string& s) {
  Bytes out = Head(3, s.size());
  out.insert(out.end(), s.begin(), s.end());
  return out;
}
inline Bytes Y(const Bytes& b) {
  Bytes out = Head(2, b.size());
  out.insert(out.end(), b.begin(), b.end());
  return out;
}
inline Bytes Yn(size_t n, uint8_t fill = 0x11) {
  return Y(Bytes(n, fill));
}
inline Bytes True() {
  return {0xF5};
}
inline Bytes False() {
  return {0xF4};
}
inline Bytes Null() {
  return {0xF6};
}
inline Bytes Arr(std::initializer_list<Bytes> items) {
  Bytes out = Head(4, items.size());
  for (const auto& i : items)
    out.insert(out.end(), i.begin(), i.end());
  return out;
}
inline Bytes Map(std::initializer_list<std::pair<std::string, Bytes>> pairs) {
  Bytes out = Head(5, pairs.size());
  for (const auto& [k, v] : pairs) {
    // Keys are written as text, so a map with another kind of key has to be spelled out in raw
    // bytes.
    Bytes key = T(k);
    out.insert(out.end(), key.begin(), key.end());
    out.insert(out.end(), v.begin(), v.end());
  }
  return out;
}
// Parses bytes that must be well formed.
inline CborValue Parse(const Bytes& bytes) {
  CborValue value;
  size_t position = 0;
  // Refused input gives a default value and no test failure of its own. Trailing bytes go
  // unnoticed, as position is not compared with the size.
  if (!CborDecodeItem(bytes.data(), bytes.size(), position, value, 0))
    value = CborValue();
  return value;
}

} // namespace Quorvane::Transport::Rendezvous::TestCbor
