#pragma once
// A lab host service that takes channel 0's bytes one way: it reads and drops them and answers
// with its running total (8 bytes, little-endian) after each read, so a sender can time a
// one-way transfer by the last total it hears. The answers are a few bytes per read: the return
// direction carries little more than the acknowledgements, as in a download.

#include <cstdint>
#include <vector>

#include "lab/host/LabHost.h"

namespace Quorvane::Lab {

class BulkSink final : public LabPeerService {
public:
  void Feed(const uint8_t* data, size_t length) override;
  void Rebind() override {}
  void Service(Transport::QuicConnection& conn, uint64_t nowMs) override;
  uint64_t NextWakeMs(uint64_t nowMs) const override { return nowMs + 50; }

  // The sender's side: takes every whole total from the front of `answers` (the bytes read so
  // far), leaving a partial one for the next read, and gives the last. False without one.
  static bool TakeLastTotal(std::vector<uint8_t>& answers, uint64_t& total);

private:
  void Answer(Transport::QuicConnection& conn);
  uint64_t total_ = 0;
  uint64_t answered_ = 0;
};

} // namespace Quorvane::Lab
