/*
 * Decides where received messages go and whether their bodies are fit to pass on. SortMessages
 * splits a batch into lists by handling lane, MessagesBeforeRepeatedHandshake finds where a batch
 * has to stop, and DispatchMessage parses one body and calls the matching delegate method. No
 * state is kept here: the machine's capabilities and the handshake count last between batches only
 * because the caller owns them and passes them by reference.
 */
#include "app/stream/link/MessageRouter.h"

#include "wire/ByteOrder.h"

#include <optional>

namespace Quorvane::Stream {

RoutedMessages SortMessages(std::vector<CutMessage>&& messages, UsbMessageSink* usb,
                            std::optional<uint16_t>& machineCaps) {
  RoutedMessages routed;
  for (auto& message : messages) {
    switch (message.type) {
    case static_cast<uint8_t>(StreamMessageType::handshake):
      // The size check guards the read of bytes 2 and 3, low byte first: 0x00, 0x04 gives 0x0400.
      // A shorter body leaves machineCaps untouched and is still queued, for DispatchMessage to
      // refuse.
      if (message.body.size() >= QuorvaneHandshake::kSize)
        machineCaps = LoadU16(message.body, 2);
      routed.main.push_back(std::move(message));
      break;
    case static_cast<uint8_t>(StreamMessageType::video):
    case static_cast<uint8_t>(StreamMessageType::tiledVideo):
      routed.video.push_back(std::move(message));
      break;
    case static_cast<uint8_t>(StreamMessageType::audio):
      routed.audio.push_back(std::move(message));
      break;
    case static_cast<uint8_t>(StreamMessageType::clipboard):
      routed.clipboard.push_back(std::move(message));
      break;
    case static_cast<uint8_t>(StreamMessageType::usb):
      // Delivered during the sort, so a USB body reaches its sink before the caller has the sorted
      // lists to dispatch.
      if (usb && !message.body.empty() && message.body.size() <= kMaxUsbBody)
        usb->IngestUsbMessage(message.body);
      break;
    // Unknown types land here too; DispatchMessage refuses them later.
    default:
      routed.main.push_back(std::move(message));
      break;
    }
  }
  return routed;
}

size_t MessagesBeforeRepeatedHandshake(const std::vector<CutMessage>& messages,
                                       uint32_t& handshakes) {
  for (size_t i = 0; i < messages.size(); ++i) {
    const CutMessage& m = messages[i];
    if (m.type != static_cast<uint8_t>(StreamMessageType::handshake) ||
        m.body.size() < QuorvaneHandshake::kSize)
      continue;
    // The count never rises past 1 from a start of 0. For handshake, command, handshake it becomes
    // 1 at index 0, and the call returns 2.
    if (handshakes > 0)
      return i;
    ++handshakes;
  }
  return messages.size();
}

bool DispatchMessage(uint8_t rawType, std::span<const uint8_t> body,
                     NetworkClientDelegate& delegate) {
  const auto type = StreamMessageTypeFromRaw(rawType);
  if (!type)
    return false;
  switch (*type) {
  case StreamMessageType::video: {
    auto frame = ReadVideoBody(body);
    if (!frame.Ok())
      return false;
    delegate.IngestVideoFrame(frame->header, frame->data);
    return true;
  }
  case StreamMessageType::command: {
    auto command = QuorvaneCommand::Read(body);
    if (!command.Ok())
      return false;
    delegate.OnCommand(command.Value());
    return true;
  }
  case StreamMessageType::stats: {
    auto stats = QuorvaneStats::Read(body);
    if (!stats.Ok())
      return false;
    delegate.OnStats(stats.Value());
    return true;
  }
  case StreamMessageType::handshake: {
    auto handshake = QuorvaneHandshake::Read(body);
    if (!handshake.Ok())
      return false;
    delegate.OnHandshake(handshake.Value());
    return true;
  }
  case StreamMessageType::tiledVideo:
    // Parsed only as a check: the delegate learns that a tiled frame came, but gets none of its
    // data.
    if (!ReadTiledVideoBody(body).Ok())
      return false;
    delegate.OnTiledFrame();
    return true;
  case StreamMessageType::audio: {
    auto packet = ReadAudioBody(body);
    if (!packet.Ok())
      return false;
    delegate.IngestAudioPacket(packet->header, packet->data);
    return true;
  }
  case StreamMessageType::hostLayout: {
    auto layout = ReadHostLayoutBody(body);
    if (!layout.Ok())
      return false;
    delegate.OnMonitorLayout(layout->monitors, layout->layout);
    return true;
  }
  case StreamMessageType::pong:
    if (body.size() < 16)
      return false;
    delegate.OnPong();
    return true;
  case StreamMessageType::clipboard: {
    auto chunk = ReadClipboardBody(body);
    if (!chunk.Ok())
      return false;
    delegate.IngestClipboard(chunk->header, chunk->chunk);
    return true;
  }
  case StreamMessageType::peerName: {
    auto name = ReadPeerNameBody(body);
    if (!name.Ok())
      return false;
    delegate.OnPeerName(name->deviceName);
    return true;
  }
  // USB is refused here as well, since SortMessages has already dealt with it.
  default:
    return false;
  }
}

} // namespace Quorvane::Stream
