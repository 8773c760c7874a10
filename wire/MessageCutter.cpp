/*
 * Turns each envelope the shared cutter completes into a CutMessage, adding up the video sizes on
 * the way, then looks once per call for a first refused envelope to log.
 */
#include "wire/MessageCutter.h"

#include <string>

namespace Quorvane::Stream {

uint64_t MessageCutter::Feed(std::span<const uint8_t> bytes, std::vector<CutMessage>& out) {
  uint64_t videoBytes = 0;
  envelopes_.Feed(bytes, [&](std::span<const uint8_t> envelope) {
    CutMessage message;
    message.type = envelope[WireFormat::kEnvelopeTypeAt];
    // The size includes the 20-byte header, so a 40-byte video body adds 60.
    if (message.type == 1 || message.type == 7)
      videoBytes += envelope.size();
    message.body.assign(envelope.begin() + WireFormat::kEnvelopeSize, envelope.end());
    out.push_back(std::move(message));
  });
  if (!loggedBadEnvelope_ && envelopes_.BadEnvelopes() > 0 && log_) {
    loggedBadEnvelope_ = true;
    log_("[BrokerClient] dropped a stream message envelope declaring " +
         std::to_string(envelopes_.FirstRefusedLength()) + " body bytes (limit " +
         std::to_string(WireFormat::kMaxEnvelopeBody) + "); resynchronising");
  }
  return videoBytes;
}

} // namespace Quorvane::Stream
