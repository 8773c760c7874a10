/*
 * Cuts frames by walking a read position over the buffer, copying out whole ones and erasing the
 * consumed head at the end. An incomplete frame stays for the next call. The rest of an over-long
 * frame is remembered as a count, so skipping carries on across calls.
 */
#include "transport/core/FrameCutter.h"

#include <algorithm>
#include <cstring>

namespace Quorvane::Transport {

namespace {

uint32_t ReadLe32(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) |
         (static_cast<uint32_t>(p[2]) << 16) | (static_cast<uint32_t>(p[3]) << 24);
}

constexpr uint8_t kMagicBytes[4] = {0x79, 0x79, 0xDA, 0x07};

} // namespace

void FrameCutter::Resync(size_t from) {
  // The next place where the magic starts, or where a prefix of it runs to the end.
  size_t at = from;
  for (; at < buffer_.size(); ++at) {
    // Near the end fewer than four bytes are compared, so a magic split between two reads is not
    // thrown away.
    size_t n = std::min<size_t>(4, buffer_.size() - at);
    if (std::memcmp(buffer_.data() + at, kMagicBytes, n) == 0)
      break;
  }
  discarded_ += at;
  buffer_.erase(buffer_.begin(), buffer_.begin() + static_cast<std::ptrdiff_t>(at));
}

size_t FrameCutter::CutInto(std::vector<uint8_t>& out) {
  size_t frames = 0;
  size_t pos = 0;
  for (;;) {
    if (oversizeLeft_ > 0) {
      size_t skip = std::min(oversizeLeft_, buffer_.size() - pos);
      pos += skip;
      oversizeLeft_ -= skip;
      discarded_ += skip;
      if (oversizeLeft_ > 0)
        break;
    }
    const size_t left = buffer_.size() - pos;
    if (left >= 4 && ReadLe32(buffer_.data() + pos) != kFrameMagic) {
      // Resync counts from the buffer's start, so the consumed part must go first. Starting at 1
      // passes over the byte just rejected.
      buffer_.erase(buffer_.begin(), buffer_.begin() + static_cast<std::ptrdiff_t>(pos));
      pos = 0;
      Resync(1);
      continue;
    }
    if (left < kHeaderSize)
      break;
    const uint64_t payload = ReadLe32(buffer_.data() + pos + 8);
    const uint64_t whole = kHeaderSize + payload; // 64-bit: no wrap for any announced length
    // The count includes the header, as pos has not moved: a payload of 100 over a cap of 64 skips
    // 120 bytes.
    if (payload > maxPayload_) {
      // Skip the announced frame as it streams past rather than buffer it.
      oversizeLeft_ = static_cast<size_t>(whole);
      continue;
    }
    if (left < whole)
      break;
    out.insert(out.end(), buffer_.begin() + static_cast<std::ptrdiff_t>(pos),
               buffer_.begin() + static_cast<std::ptrdiff_t>(pos + whole));
    pos += static_cast<size_t>(whole);
    ++frames;
  }
  if (pos > 0)
    buffer_.erase(buffer_.begin(), buffer_.begin() + static_cast<std::ptrdiff_t>(pos));
  return frames;
}

// Stripped markers are not counted as discarded bytes. An empty remainder also returns true.
bool FrameCutter::StripMarkers(const uint8_t marker[8]) {
  size_t pos = 0;
  while (buffer_.size() - pos >= 8 && std::memcmp(buffer_.data() + pos, marker, 8) == 0)
    pos += 8;
  buffer_.erase(buffer_.begin(), buffer_.begin() + static_cast<std::ptrdiff_t>(pos));
  const size_t left = buffer_.size();
  return left == 0 || (left < 8 && std::memcmp(buffer_.data(), marker, left) == 0);
}

} // namespace Quorvane::Transport
