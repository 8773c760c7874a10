#include "wireformat/EnvelopeCutter.h"

#include <algorithm>
#include <cstring>

namespace Quorvane::WireFormat {
namespace {

// Offset of the next magic word at or after `from`, or the first offset from which a magic word
// could still begin once more bytes arrive.
size_t FindMagic(std::span<const uint8_t> bytes, size_t from) {
  const uint8_t* base = bytes.data();
  const size_t size = bytes.size();
  size_t at = from;
  while (at + 4 <= size) {
    const void* hit = std::memchr(base + at, kEnvelopeMagicBytes[0], size - at);
    if (hit == nullptr)
      return size;
    at = static_cast<size_t>(static_cast<const uint8_t*>(hit) - base);
    if (at + 4 > size)
      return at;
    if (std::memcmp(base + at, kEnvelopeMagicBytes, 4) == 0)
      return at;
    ++at;
  }
  // Fewer than four bytes left: keep those that could start the magic.
  while (at < size && std::memcmp(base + at, kEnvelopeMagicBytes, size - at) != 0)
    ++at;
  return at;
}

} // namespace

void EnvelopeCutter::Reset(std::vector<uint8_t> bytes) {
  buffer_ = std::move(bytes);
  skippedBytes_ = 0;
  badEnvelopes_ = 0;
  firstRefusedLength_ = 0;
}

size_t EnvelopeCutter::Cut(std::span<const uint8_t> bytes, Sink take) {
  size_t at = 0;
  while (at < bytes.size()) {
    const size_t left = bytes.size() - at;
    // Stray bytes go as soon as they are known not to begin a magic word, so even a short tail
    // of them is not held.
    if (std::memcmp(bytes.data() + at, kEnvelopeMagicBytes, std::min<size_t>(4, left)) != 0) {
      const size_t next = FindMagic(bytes, at + 1);
      skippedBytes_ += next - at;
      at = next;
      continue;
    }
    if (left < kEnvelopeSize)
      break;
    const uint32_t length = LoadLe32(bytes.data() + at + kEnvelopeLengthAt);
    if (length > kMaxEnvelopeBody) {
      if (badEnvelopes_++ == 0)
        firstRefusedLength_ = length;
      const size_t next = FindMagic(bytes, at + 1);
      skippedBytes_ += next - at;
      at = next;
      continue;
    }
    if (left - kEnvelopeSize < length)
      break; // wait for the rest of the body
    const size_t whole = kEnvelopeSize + length;
    take.call(take.target, bytes.subspan(at, whole));
    at += whole;
  }
  return at;
}

void EnvelopeCutter::FeedWith(std::span<const uint8_t> bytes, Sink take) {
  if (buffer_.empty()) {
    const size_t used = Cut(bytes, take);
    buffer_.assign(bytes.begin() + static_cast<ptrdiff_t>(used), bytes.end());
    return;
  }
  buffer_.insert(buffer_.end(), bytes.begin(), bytes.end());
  CutBufferedWith(take);
}

void EnvelopeCutter::CutBufferedWith(Sink take) {
  const size_t used = Cut(buffer_, take);
  buffer_.erase(buffer_.begin(), buffer_.begin() + static_cast<ptrdiff_t>(used));
}

bool EnvelopeCutter::StripMarkers(const uint8_t marker[8]) {
  size_t at = 0;
  while (buffer_.size() - at >= 8 && std::memcmp(buffer_.data() + at, marker, 8) == 0)
    at += 8;
  buffer_.erase(buffer_.begin(), buffer_.begin() + static_cast<ptrdiff_t>(at));
  const size_t left = buffer_.size();
  return left == 0 || (left < 8 && std::memcmp(buffer_.data(), marker, left) == 0);
}

} // namespace Quorvane::WireFormat
