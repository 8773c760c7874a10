/*
 * Joins datagram fragments into whole video frames, held in a map by frame id. Handle counts a
 * datagram, lets Take check and store it, then lets ReportIfDue write the statistics line. A frame
 * leaves the map when its last fragment arrives, when too many are in flight, or when a newer
 * frame completes first.
 */
#include "wire/DgramReassembler.h"

#include <string>

namespace Quorvane::Stream {

// lastReport_ calls the member now_, because the parameter has been moved from; this relies on
// now_ being declared before it. The first report is thus due one interval after construction.
DgramReassembler::DgramReassembler(std::function<double()> now, Base::LogSink log)
    : now_(std::move(now)), log_(std::move(log)), lastReport_(now_()) {}

std::optional<DgramReassembler::Frame> DgramReassembler::Handle(std::span<const uint8_t> datagram) {
  if (datagram.size() < QuorvaneDgramVideoHeader::kSize)
    return std::nullopt;
  // Counts datagrams that Take goes on to refuse as well.
  ++stats_.fragsRecv;
  auto frame = Take(datagram);
  ReportIfDue();
  return frame;
}

size_t DgramReassembler::HeldBytes() const {
  size_t held = 0;
  for (const auto& [id, frame] : frames_)
    held += frame.buf.capacity() + frame.seenBits.capacity() * sizeof(uint64_t);
  return held;
}

void DgramReassembler::GiveUp(const Assembly& frame) {
  ++stats_.framesLost;
  if (frame.first.fragCount > frame.seen)
    stats_.fragsMissing += frame.first.fragCount - frame.seen;
}

std::optional<DgramReassembler::Frame> DgramReassembler::Take(std::span<const uint8_t> datagram) {
  auto read = QuorvaneDgramVideoHeader::Read(datagram);
  if (!read.Ok() || read->magic != kDgramVideoMagic)
    return std::nullopt;
  const QuorvaneDgramVideoHeader& h = read.Value();
  if (frames_.find(h.frameId) == frames_.end()) {
    // These checks come before the allocation, so a header cannot ask for more than kMaxFrameSize.
    // Each fragment carries at least one byte, hence a frame smaller than its fragment count is
    // impossible.
    if (h.frameSize < 1 || h.frameSize > kMaxFrameSize || h.fragCount < 1 ||
        h.frameSize < h.fragCount || h.width < 1 || h.height < 1)
      return std::nullopt;
    Assembly opened;
    opened.first = h;
    opened.buf.assign(h.frameSize, 0);
    // One bit per byte offset, rounded up to whole words: 1000 bytes need 16.
    opened.seenBits.assign((h.frameSize + 63) / 64, 0);
    frames_.emplace(h.frameId, std::move(opened));
  }
  // The smallest id goes first, which may be the frame just opened; that is why it is looked up
  // again below.
  while (frames_.size() > kMaxInFlight) {
    GiveUp(frames_.begin()->second);
    frames_.erase(frames_.begin());
  }
  auto it = frames_.find(h.frameId);
  if (it == frames_.end())
    return std::nullopt;
  Assembly& a = it->second;
  if (h.frameSize != a.first.frameSize || h.fragCount != a.first.fragCount ||
      h.width != a.first.width || h.height != a.first.height || h.flags != a.first.flags)
    return std::nullopt;
  const auto payload = datagram.subspan(QuorvaneDgramVideoHeader::kSize);
  // The offset is checked first so that the subtraction cannot wrap. Of 1000 bytes, offset 999
  // leaves room for one, and a payload of two is refused.
  if (payload.empty() || h.fragOffset >= h.frameSize ||
      uint64_t{h.frameSize} - h.fragOffset < payload.size())
    return std::nullopt;
  // Seen indexes the bit words by offset, so it may only run after the range check above.
  if (a.seen >= a.first.fragCount || a.Seen(h.fragOffset))
    return std::nullopt;
  a.MarkSeen(h.fragOffset);
  std::copy(payload.begin(), payload.end(), a.buf.begin() + h.fragOffset);
  a.got += payload.size();
  if (a.seen < a.first.fragCount)
    return std::nullopt;

  Assembly done = std::move(a);
  // Erasing ends the life of what a refers to; from here on only done may be used.
  frames_.erase(it);
  if (done.got != done.first.frameSize) {
    const double now = now_();
    if (now - lastMismatchLine_ >= kReportIntervalSeconds) {
      lastMismatchLine_ = now;
      log_("[Dgram] frame " + std::to_string(done.first.frameId) + " has " +
           std::to_string(done.first.fragCount) + " fragments but " + std::to_string(done.got) +
           "/" + std::to_string(done.first.frameSize) + " bytes");
    }
    // GiveUp is not needed here: the full number of fragments arrived, so none is missing.
    ++stats_.framesLost;
    return std::nullopt;
  }
  ++stats_.framesDone;
  // Older frames still in flight can no longer be shown: give them up.
  for (auto older = frames_.begin(); older != frames_.end() && older->first < done.first.frameId;) {
    GiveUp(older->second);
    older = frames_.erase(older);
  }
  Frame out;
  out.header.frameId = done.first.frameId;
  out.header.width = done.first.width;
  out.header.height = done.first.height;
  out.header.flags = done.first.flags;
  out.header.dataSize = done.first.frameSize;
  out.data = std::move(done.buf);
  return out;
}

void DgramReassembler::ReportIfDue() {
  const double now = now_();
  if (now - lastReport_ < kReportIntervalSeconds)
    return;
  lastReport_ = now;
  log_("[Dgram/rx] frags=" + std::to_string(stats_.fragsRecv) + " framesDone=" +
       std::to_string(stats_.framesDone) + " framesLost=" + std::to_string(stats_.framesLost) +
       " fragsMissing=" + std::to_string(stats_.fragsMissing) +
       " pending=" + std::to_string(frames_.size()));
}

} // namespace Quorvane::Stream
