#pragma once
// The envelope every message on a session's streams travels in, and the head of every packet on
// the USB bridge: 20 little-endian bytes, the magic word, the type (a full word; a receiver reads
// only its low byte), the body's length and a timestamp, then exactly that many body bytes.
//
// Threads: any; no state.

#include "wireformat/ByteOrder.h"

#include <cstddef>
#include <cstdint>

namespace Quorvane::WireFormat {

inline constexpr uint32_t kEnvelopeMagic = 0x07DA7979;
// The magic as it appears on the wire, for scanning a byte stream for the next envelope.
inline constexpr uint8_t kEnvelopeMagicBytes[4] = {
    static_cast<uint8_t>(kEnvelopeMagic), static_cast<uint8_t>(kEnvelopeMagic >> 8),
    static_cast<uint8_t>(kEnvelopeMagic >> 16), static_cast<uint8_t>(kEnvelopeMagic >> 24)};
inline constexpr size_t kEnvelopeSize = 20;
inline constexpr size_t kEnvelopeTypeAt = 4;
inline constexpr size_t kEnvelopeLengthAt = 8;
inline constexpr size_t kEnvelopeTimestampAt = 12;
// No real message comes near this; a larger declared body is a broken or hostile stream and is
// refused rather than waited for.
inline constexpr uint32_t kMaxEnvelopeBody = 16u * 1024 * 1024;

struct EnvelopeHead {
  uint32_t type = 0;
  uint32_t length = 0;
  uint64_t timestamp = 0;
};

inline void WriteEnvelopeHead(uint8_t* out, const EnvelopeHead& head) {
  StoreLe32(out, kEnvelopeMagic);
  StoreLe32(out + kEnvelopeTypeAt, head.type);
  StoreLe32(out + kEnvelopeLengthAt, head.length);
  StoreLe64(out + kEnvelopeTimestampAt, head.timestamp);
}

// Reads the fields after the magic from kEnvelopeSize bytes the caller holds; checks nothing.
inline EnvelopeHead ReadEnvelopeHead(const uint8_t* in) {
  return {LoadLe32(in + kEnvelopeTypeAt), LoadLe32(in + kEnvelopeLengthAt),
          LoadLe64(in + kEnvelopeTimestampAt)};
}

// True for at least a whole envelope head that starts with the magic.
inline bool StartsWithEnvelope(const uint8_t* data, size_t size) {
  return data != nullptr && size >= kEnvelopeSize && LoadLe32(data) == kEnvelopeMagic;
}

} // namespace Quorvane::WireFormat
