#pragma once

// A link's receiving side that takes everything and keeps nothing: tests and benchmarks derive
// from it and override only what they look at.

#include "app/stream/link/LinkDelegates.h"

#include <optional>
#include <span>
#include <string>
#include <vector>

namespace Quorvane::Stream {

class IgnoringClientDelegate : public NetworkClientDelegate {
public:
  void IngestVideoFrame(const QuorvaneVideoHeader&, std::span<const uint8_t>) override {}
  void IngestAudioPacket(const QuorvaneAudioHeader&, std::span<const uint8_t>) override {}
  void IngestUsbMessage(std::span<const uint8_t>) override {}
  void OnCommand(const QuorvaneCommand&) override {}
  void OnStats(const QuorvaneStats&) override {}
  void OnHandshake(const QuorvaneHandshake&) override {}
  void OnTiledFrame() override {}
  void OnPong() override {}
  void OnMonitorLayout(const std::vector<QuorvaneMonitorDesc>&,
                       const QuorvaneMonitorLayout&) override {}
  void OnPeerName(const std::string&) override {}
  void OnDisconnect(BrokerClient&, const std::optional<std::string>&) override {}
  void OnAudioTransport(const std::string&) override {}
  void IngestClipboard(const QuorvaneClipboardHeader&, std::span<const uint8_t>) override {}
  void ClipboardMessagesLost(uint64_t) override {}
};

} // namespace Quorvane::Stream
