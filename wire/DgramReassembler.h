#pragma once

// Reassembles video frames that the machine sends as datagram fragments. At most four frames are
// in flight; a frame's buffer is allocated once, at its first fragment, at full size (at most
// 2 MiB) and fragments are copied straight into place. Every field of every datagram is outside
// input: offsets and sizes are checked before any copy.
//
// Threads: not thread-safe; the link calls it from the control session's I/O thread only.

#include "base/LogSink.h"
#include "wire/StreamMessages.h"

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

namespace Quorvane::Stream {

class DgramReassembler {
public:
  static constexpr uint32_t kMaxFrameSize = 0x200000;
  static constexpr size_t kMaxInFlight = 4;
  static constexpr double kReportIntervalSeconds = 5.0;

  struct Frame {
    QuorvaneVideoHeader header; // DataSize = FrameSize
    std::vector<uint8_t> data;
  };
  struct Stats {
    uint64_t fragsRecv = 0;
    uint64_t framesDone = 0;
    uint64_t framesLost = 0;
    uint64_t fragsMissing = 0;
  };

  // now: seconds on a monotonic clock; log: one line each.
  DgramReassembler(std::function<double()> now, Base::LogSink log);

  // One datagram (already known to be allowed). Returns the frame it completed, if any.
  std::optional<Frame> Handle(std::span<const uint8_t> datagram);

  // What the frames in flight hold, buffers and offset bits: never more than four frames of the
  // largest size with their bits, however the machine numbers, sizes and cuts its frames.
  static constexpr size_t kMaxHeldBytes = kMaxInFlight * (kMaxFrameSize + kMaxFrameSize / 8);

  const Stats& GetStats() const { return stats_; }
  size_t InFlight() const { return frames_.size(); }
  size_t HeldBytes() const;

private:
  struct Assembly {
    QuorvaneDgramVideoHeader first;
    std::vector<uint8_t> buf;
    uint64_t got = 0;
    // The fragment offsets taken, one bit per byte offset of the frame: at most 256 KiB beside
    // the 2 MiB buffer however the machine cuts the frame (a set of offsets grew to millions of
    // entries for one-byte fragments).
    std::vector<uint64_t> seenBits;
    uint32_t seen = 0;
    bool Seen(uint32_t offset) const { return (seenBits[offset / 64] >> (offset % 64)) & 1u; }
    void MarkSeen(uint32_t offset) {
      seenBits[offset / 64] |= uint64_t{1} << (offset % 64);
      ++seen;
    }
  };
  std::optional<Frame> Take(std::span<const uint8_t> datagram);
  void GiveUp(const Assembly& frame);
  void ReportIfDue();

  std::function<double()> now_;
  Base::LogSink log_;
  std::map<uint32_t, Assembly> frames_; // by frame id, compared as unsigned
  Stats stats_;
  double lastReport_;
  // A machine can send frames whose fragments disagree with their size as often as it likes: one
  // line per report interval, the rest counted in framesLost of the report.
  double lastMismatchLine_ = -1e18;
};

} // namespace Quorvane::Stream
