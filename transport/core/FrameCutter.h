#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace Quorvane::Transport {

// Collects one stream's bytes and cuts whole application frames from its head. A frame is a
// 20-byte little-endian header starting with kFrameMagic, the payload length at offset 8, then
// the payload. The peer decides what arrives, so the buffer is bounded: a head that is not a
// frame is skipped up to the next magic, and a frame announcing more than the cap is dropped.
class FrameCutter {
public:
  static constexpr uint32_t kFrameMagic = 0x07DA7979;
  static constexpr size_t kHeaderSize = 20;
  static constexpr uint64_t kDefaultMaxPayload = 0x1000000; // 16 MiB

  explicit FrameCutter(uint64_t maxPayload = kDefaultMaxPayload) : maxPayload_(maxPayload) {}

  std::vector<uint8_t>& Buffer() { return buffer_; }
  const std::vector<uint8_t>& Buffer() const { return buffer_; }
  void Assign(std::vector<uint8_t> bytes) { buffer_ = std::move(bytes); }
  // Forgets everything: a new connection's stream starts on a frame boundary.
  void Reset(std::vector<uint8_t> bytes = {}) {
    buffer_ = std::move(bytes);
    oversizeLeft_ = 0;
    discarded_ = 0;
  }

  // Whether more bytes may be read from the stream now. Past the bound the stream is left to
  // the connection's flow control until a handler takes frames out.
  bool WantsMore() const { return buffer_.size() < kHeaderSize + maxPayload_; }

  // Appends every whole frame at the head to out and removes it; returns the frames cut.
  size_t CutInto(std::vector<uint8_t>& out);

  // Removes every whole copy of an 8-byte marker from the head. True while what remains is a
  // proper prefix of the marker (more copies may follow), false once other bytes lead.
  bool StripMarkers(const uint8_t marker[8]);

  // Bytes thrown away since construction (not frames, or frames over the cap).
  uint64_t DiscardedBytes() const { return discarded_; }

private:
  // Drops bytes up to the next possible frame start; keeps a tail that may begin one.
  void Resync(size_t from);

  uint64_t maxPayload_;
  std::vector<uint8_t> buffer_;
  size_t oversizeLeft_ = 0; // bytes of an over-long frame still to skip
  uint64_t discarded_ = 0;
};

} // namespace Quorvane::Transport
