#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "wireformat/EnvelopeCutter.h"

// Feeds the input in chunks whose sizes come from the input itself, alternately through the
// caller's-bytes path and the reader-filled buffer; every envelope handed over must carry the
// magic and exactly its announced length, and the buffer must stay bounded.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace Quorvane::WireFormat;
  EnvelopeCutter cutter;
  const auto check = [](std::span<const uint8_t> envelope) {
    if (!StartsWithEnvelope(envelope.data(), envelope.size()))
      abort();
    const uint32_t length = ReadEnvelopeHead(envelope.data()).length;
    if (length > kMaxEnvelopeBody || envelope.size() != kEnvelopeSize + length)
      abort();
  };
  size_t pos = 0;
  bool viaBuffer = false;
  while (pos < size) {
    const size_t chunk = std::min<size_t>(1 + data[pos] % 97, size - pos);
    if (viaBuffer) {
      cutter.Buffer().insert(cutter.Buffer().end(), data + pos, data + pos + chunk);
      cutter.CutBuffered(check);
    } else {
      cutter.Feed({data + pos, chunk}, check);
    }
    pos += chunk;
    viaBuffer = !viaBuffer;
    // What stays buffered begins an envelope, or could once more bytes come; never more than the
    // input gave.
    if (cutter.Buffered() > pos ||
        (cutter.Buffered() >= 4 && LoadLe32(cutter.Buffer().data()) != kEnvelopeMagic))
      abort();
  }
  return 0;
}
