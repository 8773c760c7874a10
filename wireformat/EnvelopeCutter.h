#pragma once
// Cuts a byte stream into whole envelopes (20-byte head and exactly Length body bytes each). The
// peer decides what arrives, so nothing it sends can make the buffer grow without bound: bytes
// before a magic word are skipped up to the next one (resync), and a head declaring a body over
// kMaxEnvelopeBody is a bad envelope, skipped like stray bytes rather than waited for. Its length
// is never trusted to skip by: a head already judged broken says nothing reliable about where the
// next envelope starts. Work per call is linear in the bytes given.
//
// Threads: not thread-safe; the owner guards it.

#include "wireformat/Envelope.h"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <utility>
#include <vector>

namespace Quorvane::WireFormat {

class EnvelopeCutter {
public:
  // Appends the bytes and hands every whole envelope (head included) to take, in order. With
  // nothing buffered, envelopes are cut straight from the caller's bytes and only an unfinished
  // tail is kept.
  template <typename Take> void Feed(std::span<const uint8_t> bytes, Take&& take) {
    FeedWith(bytes, Sink::Of(take));
  }

  // For a reader that appends to Buffer() itself: cuts every whole envelope it holds.
  template <typename Take> void CutBuffered(Take&& take) { CutBufferedWith(Sink::Of(take)); }

  std::vector<uint8_t>& Buffer() { return buffer_; }
  const std::vector<uint8_t>& Buffer() const { return buffer_; }
  size_t Buffered() const { return buffer_.size(); }
  // Replaces what is buffered; the counts go on.
  void Assign(std::vector<uint8_t> bytes) { buffer_ = std::move(bytes); }
  // Starts over on bytes that begin on an envelope boundary (a new connection's stream).
  void Reset(std::vector<uint8_t> bytes = {});

  // Whether a reader filling Buffer() may read more now. Past the bound the stream is left to
  // its flow control until the buffered envelopes are cut.
  bool WantsMore() const { return buffer_.size() < kEnvelopeSize + kMaxEnvelopeBody; }

  // Removes every whole copy of an 8-byte marker from the head of the buffer. True while what
  // remains is a proper prefix of the marker (more copies may follow), false once other bytes lead.
  bool StripMarkers(const uint8_t marker[8]);

  // Bytes thrown away: stray bytes and the bytes of bad envelopes up to the next magic.
  uint64_t SkippedBytes() const { return skippedBytes_; }
  uint64_t BadEnvelopes() const { return badEnvelopes_; }
  // The body length the first bad envelope declared (0 before any).
  uint32_t FirstRefusedLength() const { return firstRefusedLength_; }

private:
  // A borrowed callable: no allocation per call, and the cutting itself stays out of the header.
  struct Sink {
    void* target;
    void (*call)(void* target, std::span<const uint8_t> envelope);
    template <typename Take> static Sink Of(Take& take) {
      // Take may be const; the pointer is only ever turned back into a Take*.
      return {
          const_cast<void*>(static_cast<const void*>(std::addressof(take))),
          [](void* t, std::span<const uint8_t> envelope) { (*static_cast<Take*>(t))(envelope); }};
    }
  };

  void FeedWith(std::span<const uint8_t> bytes, Sink take);
  void CutBufferedWith(Sink take);
  // Cuts from bytes; returns how many were used (cut or skipped).
  size_t Cut(std::span<const uint8_t> bytes, Sink take);

  std::vector<uint8_t> buffer_; // bytes not yet cut
  uint64_t skippedBytes_ = 0;
  uint64_t badEnvelopes_ = 0;
  uint32_t firstRefusedLength_ = 0;
};

} // namespace Quorvane::WireFormat
