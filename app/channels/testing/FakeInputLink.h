#pragma once

#include "app/channels/InputSeams.h"

#include <cstddef>
#include <cstdint>
#include <deque>
#include <vector>

namespace Quorvane::Channels {

// Records every message it takes; answers with the scripted results first, then `fallback`.
class FakeInputLink final : public Stream::LinkInputSender {
public:
  SendResult Send(std::span<const uint8_t> message) override;
  std::deque<SendResult> script;
  SendResult fallback = SendResult::queued;
  std::vector<std::vector<uint8_t>> accepted; // messages answered `queued`
  size_t attempts = 0;
  // Every record of every accepted message, in order.
  std::vector<QuorvaneInputEvent> Records() const;
};

} // namespace Quorvane::Channels
