#pragma once

// Cuts a session's byte stream into stream messages with the shared envelope cutter (its resync
// rule and size cap) and hands each on as its type byte and body; counts the video among them
// and logs the first bad envelope.
//
// Threads: not thread-safe; the owner guards it (the link's recvLock, a head's own lock).

#include "base/LogSink.h"
#include "wireformat/EnvelopeCutter.h"

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

namespace Quorvane::Stream {

struct CutMessage {
  uint8_t type = 0; // byte 4 of the envelope
  std::vector<uint8_t> body;
};

class MessageCutter {
public:
  // Called once, on the first bad envelope, with a line for the log.
  explicit MessageCutter(Base::LogSink log = {}) : log_(std::move(log)) {}

  // Appends the bytes, cuts every whole message into out (in order) and returns the full size
  // (20 + Length) of the video (type 1) and tiled video (type 7) messages among them.
  uint64_t Feed(std::span<const uint8_t> bytes, std::vector<CutMessage>& out);

  size_t Buffered() const { return envelopes_.Buffered(); }
  uint64_t SkippedBytes() const { return envelopes_.SkippedBytes(); }
  uint64_t BadEnvelopes() const { return envelopes_.BadEnvelopes(); }

private:
  Base::LogSink log_;
  WireFormat::EnvelopeCutter envelopes_;
  bool loggedBadEnvelope_ = false;
};

} // namespace Quorvane::Stream
