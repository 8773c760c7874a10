/*
 * Keeps, for each stream, the end offsets of frames written but not yet wholly acknowledged.
 * Writes append ends, Settle drops them from the front as acknowledgement advances, and
 * TakeUnsettled totals what is left and clears it.
 */
#include "transport/core/InFlightLedger.h"

#include <algorithm>

namespace Quorvane::Transport {

void InFlightLedger::NoteWritten(uint8_t channel, uint64_t length) {
  Stream& s = streams_[channel];
  s.written += length;
  s.unacked += length;
  s.frameEnds.push_back(s.written);
}

void InFlightLedger::Settle(uint8_t channel, uint64_t unacked) {
  auto it = streams_.find(channel);
  if (it == streams_.end())
    return;
  Stream& s = it->second;
  s.unacked = std::min(unacked, s.written);
  // With frames ending at 100 and 300 and 120 bytes unacknowledged, acked is 180: the first end
  // goes, the second stays although part of its frame was acknowledged.
  const uint64_t acked = unacked >= s.written ? 0 : s.written - unacked;
  while (!s.frameEnds.empty() && s.frameEnds.front() <= acked)
    s.frameEnds.pop_front();
}

InFlightLedger::Lost InFlightLedger::TakeUnsettled() {
  Lost lost;
  for (const auto& [channel, s] : streams_) {
    if (s.frameEnds.empty())
      continue;
    lost.frames += s.frameEnds.size();
    lost.bytes += s.unacked;
  }
  streams_.clear();
  return lost;
}

uint64_t InFlightLedger::ApplicationUnacked() const {
  uint64_t n = 0;
  for (const auto& [channel, s] : streams_)
    n += s.unacked;
  return n;
}

uint64_t InFlightLedger::OpenFrames() const {
  uint64_t n = 0;
  for (const auto& [channel, s] : streams_)
    n += s.frameEnds.size();
  return n;
}

} // namespace Quorvane::Transport
