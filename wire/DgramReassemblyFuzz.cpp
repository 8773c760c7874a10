// Feeds a sequence of datagrams to the reassembler: each is a 2-byte length and that many bytes.
// Fragments are mostly well-formed headers with input-chosen fields, so the checks past the
// header are reached.
#include "wire/DgramReassembler.h"

#include <cstddef>
#include <cstdint>
#include <cstring>

using namespace Quorvane::Stream;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  double now = 0;
  DgramReassembler r([&] { return now; }, [](std::string_view) {});
  size_t at = 0;
  while (at + 2 <= size) {
    size_t n = data[at] | (size_t{data[at + 1]} << 8);
    at += 2;
    n = std::min(n, size - at);
    std::vector<uint8_t> dgram(data + at, data + at + n);
    at += n;
    // Keep the magic right most of the time.
    if (dgram.size() >= 4 && (dgram[0] & 1) == 0) {
      const uint32_t magic = kDgramVideoMagic;
      std::memcpy(dgram.data(), &magic, 4);
    }
    now += 0.5;
    auto frame = r.Handle(dgram);
    if (frame && frame->data.size() != frame->header.dataSize)
      __builtin_trap();
    if (r.InFlight() > DgramReassembler::kMaxInFlight)
      __builtin_trap();
  }
  return 0;
}
