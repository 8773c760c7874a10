/*
 * Feeds arbitrary bytes to CborDecodeItem and, if they decode, runs the field readers and a copy
 * over the tree. It traps when position has passed the input's end or the copy's kind or entry
 * counts differ.
 */
#include <cstddef>
#include <cstdint>
#include <vector>

#include "transport/rendezvous/Cbor.h"

using namespace Quorvane::Transport::Rendezvous;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  CborValue value;
  size_t position = 0;
  const bool ok = CborDecodeItem(data, size, position, value, 0);
  // Checked before ok, so the bound must hold for refused input too.
  if (position > size)
    __builtin_trap();
  if (!ok)
    return 0;
  std::string text;
  std::vector<uint8_t> bytes;
  uint64_t number = 0;
  bool flag = false;
  uint8_t fixed[32];
  // The results are ignored, since found and not found are both valid here; the calls only
  // exercise the readers.
  CborFindText(value, "t", text);
  CborReadBytes(value, "rec", bytes);
  CborFindUint(value, "v", number);
  CborFindBool(value, "close", flag);
  CborFindFixedBytes(value, "bind", fixed, sizeof fixed);
  // A copy is a deep, equal tree: decoding again from the same bytes gives the same shape.
  const CborValue copy = value;
  if (copy.kind != value.kind || copy.map.size() != value.map.size() ||
      copy.array.size() != value.array.size()) {
    __builtin_trap();
  }
  return 0;
}
