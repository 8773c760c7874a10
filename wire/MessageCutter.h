#pragma once

// Cuts a session's byte stream into stream messages: a 20-byte envelope and exactly Length body
// bytes each. Bytes before a magic word are skipped (resync); an envelope that declares a body
// over kMaxStreamMessageBody is a bad envelope, skipped like stray bytes rather than waited for,
// so a hostile or broken peer cannot make the buffer grow without bound. Work per call is linear
// in the bytes given: a read offset moves over the buffer and the rest moves down once per call.
//
// Threads: not thread-safe; the owner guards it (the link's recvLock, a head's own lock).

#include <cstddef>
#include <cstdint>
#include <functional>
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
  using LogSink = std::function<void(std::string_view)>;
  explicit MessageCutter(LogSink log = {}) : log_(std::move(log)) {}

  // Appends the bytes, cuts every whole message into out (in order) and returns the full size
  // (20 + Length) of the video (type 1) and tiled video (type 7) messages among them.
  uint64_t Feed(std::span<const uint8_t> bytes, std::vector<CutMessage>& out);

  size_t Buffered() const { return buffer_.size(); }
  uint64_t SkippedBytes() const { return skippedBytes_; }
  uint64_t BadEnvelopes() const { return badEnvelopes_; }

private:
  // Cuts from bytes; returns how many bytes were used (cut or skipped).
  size_t Cut(std::span<const uint8_t> bytes, std::vector<CutMessage>& out, uint64_t& videoBytes);

  LogSink log_;
  std::vector<uint8_t> buffer_; // bytes not yet cut
  uint64_t skippedBytes_ = 0;
  uint64_t badEnvelopes_ = 0;
  bool loggedBadEnvelope_ = false;
};

} // namespace Quorvane::Stream
