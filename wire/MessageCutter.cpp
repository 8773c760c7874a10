#include "wire/MessageCutter.h"

#include "wire/ByteOrder.h"
#include "wire/StreamMessages.h"

#include <cstring>
#include <string>

namespace Quorvane::Stream {
namespace {
constexpr uint8_t kMagicBytes[4] = {0x79, 0x79, 0xDA, 0x07};
constexpr size_t kEnvelope = StreamMessageHeader::kSize;

// Offset of the next magic word at or after `from`, or the first offset from which a magic word
// could still begin once more bytes arrive.
size_t FindMagic(std::span<const uint8_t> bytes, size_t from) {
  const uint8_t* base = bytes.data();
  const size_t size = bytes.size();
  size_t at = from;
  while (at + 4 <= size) {
    const void* hit = std::memchr(base + at, kMagicBytes[0], size - at);
    if (hit == nullptr)
      return size;
    at = static_cast<size_t>(static_cast<const uint8_t*>(hit) - base);
    if (at + 4 > size)
      return at;
    if (std::memcmp(base + at, kMagicBytes, 4) == 0)
      return at;
    ++at;
  }
  // Fewer than four bytes left: keep those that could start the magic.
  while (at < size && std::memcmp(base + at, kMagicBytes, size - at) != 0)
    ++at;
  return at;
}
} // namespace

size_t MessageCutter::Cut(std::span<const uint8_t> bytes, std::vector<CutMessage>& out,
                          uint64_t& videoBytes) {
  size_t at = 0;
  while (bytes.size() - at >= kEnvelope) {
    if (std::memcmp(bytes.data() + at, kMagicBytes, 4) != 0) {
      const size_t next = FindMagic(bytes, at + 1);
      skippedBytes_ += next - at;
      at = next;
      continue;
    }
    const uint32_t length = LoadU32(bytes, at + 8);
    if (length > kMaxStreamMessageBody) {
      ++badEnvelopes_;
      if (!loggedBadEnvelope_ && log_) {
        loggedBadEnvelope_ = true;
        log_("[BrokerClient] dropped a stream message envelope declaring " +
             std::to_string(length) + " body bytes (limit " +
             std::to_string(kMaxStreamMessageBody) + "); resynchronising");
      }
      const size_t next = FindMagic(bytes, at + 1);
      skippedBytes_ += next - at;
      at = next;
      continue;
    }
    if (bytes.size() - at - kEnvelope < length)
      break; // wait for the rest of the body
    CutMessage message;
    message.type = bytes[at + 4];
    if (message.type == 1 || message.type == 7)
      videoBytes += kEnvelope + uint64_t{length};
    const uint8_t* body = bytes.data() + at + kEnvelope;
    message.body.assign(body, body + length);
    out.push_back(std::move(message));
    at += kEnvelope + length;
  }
  return at;
}

uint64_t MessageCutter::Feed(std::span<const uint8_t> bytes, std::vector<CutMessage>& out) {
  uint64_t videoBytes = 0;
  if (buffer_.empty()) {
    // The usual case: cut straight from the caller's bytes and keep only an unfinished tail.
    const size_t used = Cut(bytes, out, videoBytes);
    buffer_.assign(bytes.begin() + static_cast<ptrdiff_t>(used), bytes.end());
    return videoBytes;
  }
  buffer_.insert(buffer_.end(), bytes.begin(), bytes.end());
  const size_t used = Cut(buffer_, out, videoBytes);
  buffer_.erase(buffer_.begin(), buffer_.begin() + static_cast<ptrdiff_t>(used));
  return videoBytes;
}

} // namespace Quorvane::Stream
