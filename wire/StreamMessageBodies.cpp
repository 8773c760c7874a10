// Whole stream messages: the builders of what the client sends, and the readers that check and
// take apart every body the machine sends.
#include "wire/StreamMessages.h"

#include "wire/ByteOrder.h"
#include "wire/StreamMessagesDetail.h"
#include "wire/Utf8.h"

#include <algorithm>
#include <ctime>

namespace Quorvane::Stream {

using StreamMessagesDetail::LoadMonitorDesc;

// ---- Builders ----

uint64_t HostClockTicks() {
  // The monotonic clock is not moved by changes to the wall clock, so differences between two
  // readings are meaningful, but a reading is not a date. 2 s and 5 ns give 2000000005.
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<uint64_t>(ts.tv_sec) * 1'000'000'000u + static_cast<uint64_t>(ts.tv_nsec);
}

// The builders below frame their bodies here. The length field counts the body alone, without the
// 20-byte header. The size is not checked, so the caller must keep the body within
// kMaxStreamMessageBody; StreamMessageHeader::Read refuses anything longer.
std::vector<uint8_t> MakeStreamMessage(StreamMessageType type, std::span<const uint8_t> body,
                                       uint64_t timestamp) {
  std::vector<uint8_t> out;
  out.reserve(StreamMessageHeader::kSize + body.size());
  StreamMessageHeader h;
  h.type = static_cast<uint32_t>(type);
  h.length = static_cast<uint32_t>(body.size());
  h.timestamp = timestamp;
  h.AppendTo(out);
  out.insert(out.end(), body.begin(), body.end());
  return out;
}

std::vector<uint8_t> MakeHelloMessage(uint16_t capabilities, uint16_t capabilities2, uint8_t codec,
                                      uint64_t timestamp) {
  std::vector<uint8_t> body;
  // The values follow the record's field order; the 0 between codec and capabilities2 fills the
  // spare byte.
  QuorvaneHandshake{QuorvaneHandshake::kClientProtocolVersion, capabilities, codec, 0,
                    capabilities2}
      .AppendTo(body);
  return MakeStreamMessage(StreamMessageType::handshake, body, timestamp);
}

// The body has a fixed size: 16 id bytes, then the name, then zeros up to kPeerNameBodySize. The
// zeros also end a shorter name, and ReadPeerNameBody looks for the first of them.
std::vector<uint8_t> MakeIdentityMessage(const std::array<uint8_t, 16>& clientId,
                                         std::string_view deviceName, uint64_t timestamp) {
  std::vector<uint8_t> body(clientId.begin(), clientId.end());
  std::string name = Utf8Prefix(deviceName, kMaxDeviceNameBytes);
  body.insert(body.end(), name.begin(), name.end());
  body.resize(kPeerNameBodySize, 0);
  return MakeStreamMessage(StreamMessageType::peerName, body, timestamp);
}

std::vector<uint8_t> MakeInputMessage(std::span<const QuorvaneInputEvent> events,
                                      uint64_t timestamp) {
  // No events gives an empty vector, not a message with a count of 0.
  if (events.empty())
    return {};
  std::vector<uint8_t> body;
  body.reserve(4 + events.size() * QuorvaneInputEvent::kSize);
  ByteWriter w(body);
  // The count is narrowed to 16 bits, so a batch must stay within 65535 events for the count to
  // match the entries that follow.
  w.U16(static_cast<uint16_t>(events.size()));
  w.U16(0);
  for (const auto& e : events)
    e.AppendTo(body);
  return MakeStreamMessage(StreamMessageType::input, body, timestamp);
}

// The count travels as one byte, so at most 255 monitors fit. Each is written in the 12-byte form
// with a refresh rate, the only form ReadClientLayoutBody takes.
std::vector<uint8_t> MakeMonitorLayoutMessage(std::span<const QuorvaneMonitorDesc> monitors,
                                              uint64_t timestamp) {
  std::vector<uint8_t> body;
  QuorvaneMonitorLayout{static_cast<uint8_t>(monitors.size()), 0, 0}.AppendTo(body);
  for (const auto& m : monitors)
    m.AppendTo(body);
  return MakeStreamMessage(StreamMessageType::clientLayout, body, timestamp);
}

std::vector<uint8_t> MakeFrameAckMessage(uint32_t frameId, uint32_t decodeUs, uint64_t timestamp) {
  std::vector<uint8_t> body;
  ByteWriter w(body);
  w.U32(frameId);
  w.U32(decodeUs);
  return MakeStreamMessage(StreamMessageType::frameAck, body, timestamp);
}

std::vector<uint8_t> MakeCommandMessage(const QuorvaneCommand& command, uint64_t timestamp) {
  std::vector<uint8_t> body;
  command.AppendTo(body);
  return MakeStreamMessage(StreamMessageType::command, body, timestamp);
}

// ---- Readers of whole messages and bodies ----

WireResult<StreamMessageView> ReadStreamMessage(std::span<const uint8_t> bytes) {
  auto header = StreamMessageHeader::Read(bytes);
  if (!header.Ok())
    return header.Error();
  size_t total = StreamMessageHeader::kSize + size_t{header->length};
  // A partial header and a partial body both answer tooShort. Bytes beyond total belong to later
  // messages and are left alone; total is returned so that the caller can step over this one.
  if (bytes.size() < total)
    return WireError::tooShort;
  return StreamMessageView{header.Value(),
                           bytes.subspan(StreamMessageHeader::kSize, header->length), total};
}

WireResult<VideoFrameView> ReadVideoBody(std::span<const uint8_t> body) {
  auto h = QuorvaneVideoHeader::Read(body);
  if (!h.Ok())
    return h.Error();
  // The subtraction cannot wrap, since Read has already refused a body shorter than the header.
  // With the 16-byte header, a 116-byte body must declare exactly 100.
  if (size_t{h->dataSize} != body.size() - QuorvaneVideoHeader::kSize)
    return WireError::sizeMismatch;
  return VideoFrameView{h.Value(), body.subspan(QuorvaneVideoHeader::kSize)};
}

// Only the header's length and magic are checked. One fragment cannot be compared with the whole
// frame, so frameSize, fragOffset and fragCount reach the caller as sent and must be bounded
// before use.
WireResult<DgramVideoView> ReadDgramVideo(std::span<const uint8_t> datagram) {
  auto h = QuorvaneDgramVideoHeader::Read(datagram);
  if (!h.Ok())
    return h.Error();
  return DgramVideoView{h.Value(), datagram.subspan(QuorvaneDgramVideoHeader::kSize)};
}

WireResult<AudioPacketView> ReadAudioBody(std::span<const uint8_t> body) {
  auto h = QuorvaneAudioHeader::Read(body);
  if (!h.Ok())
    return h.Error();
  if (size_t{h->dataSize} != body.size() - QuorvaneAudioHeader::kSize)
    return WireError::sizeMismatch;
  // Only these five rates pass; a packet at 44100 is refused as badValue.
  static constexpr uint32_t kRates[] = {8000, 12000, 16000, 24000, 48000};
  if (std::find(std::begin(kRates), std::end(kRates), h->sampleRate) == std::end(kRates))
    return WireError::badValue;
  if (h->channels < 1 || h->channels > 8)
    return WireError::badValue;
  return AudioPacketView{h.Value(), body.subspan(QuorvaneAudioHeader::kSize)};
}

// Unlike the video and audio readers, this one compares no size field with the payload. The
// chunk's size and offset are returned as sent, and the payload is whatever follows the header.
WireResult<ClipboardChunkView> ReadClipboardBody(std::span<const uint8_t> body) {
  auto h = QuorvaneClipboardHeader::Read(body);
  if (!h.Ok())
    return h.Error();
  return ClipboardChunkView{h.Value(), body.subspan(QuorvaneClipboardHeader::kSize)};
}

WireResult<MonitorLayoutView> ReadHostLayoutBody(std::span<const uint8_t> body) {
  auto layout = QuorvaneMonitorLayout::Read(body);
  if (!layout.Ok())
    return layout.Error();
  MonitorLayoutView view{layout.Value(), {}};
  size_t count = layout->monitorCount;
  size_t rest = body.size() - QuorvaneMonitorLayout::kSize;
  // Zero monitors is settled first, because both entry sizes would then match an empty rest.
  if (count == 0) {
    if (rest != 0)
      return WireError::tooLong;
    return view;
  }
  if (count > kMaxHostMonitors)
    return WireError::badValue;
  size_t entry;
  // The entry size is worked out from the bytes left. For two monitors, 24 bytes mean 12-byte
  // entries and 20 mean 10-byte ones; the count is not zero here, so both cannot match.
  if (rest == count * QuorvaneMonitorDesc::kSize) {
    entry = QuorvaneMonitorDesc::kSize;
  } else if (rest == count * QuorvaneMonitorDesc::kShortSize) {
    entry = QuorvaneMonitorDesc::kShortSize;
  } else {
    return WireError::sizeMismatch;
  }
  for (size_t i = 0; i < count; ++i) {
    auto at = body.subspan(QuorvaneMonitorLayout::kSize + i * entry, entry);
    view.monitors.push_back(LoadMonitorDesc(at, entry == QuorvaneMonitorDesc::kSize));
  }
  return view;
}

WireResult<MonitorLayoutView> ReadClientLayoutBody(std::span<const uint8_t> body) {
  auto layout = QuorvaneMonitorLayout::Read(body);
  if (!layout.Ok())
    return layout.Error();
  // With a single entry form, the count fixes the exact size, and a mismatch can be named as too
  // short or too long. Zero monitors need the layout record alone.
  size_t need = QuorvaneMonitorLayout::kSize + layout->monitorCount * QuorvaneMonitorDesc::kSize;
  if (body.size() < need)
    return WireError::tooShort;
  if (body.size() > need)
    return WireError::tooLong;
  MonitorLayoutView view{layout.Value(), {}};
  for (size_t i = 0; i < layout->monitorCount; ++i) {
    // This span runs on to the end of the body; LoadMonitorDesc reads just the first 12 bytes of
    // it.
    auto at = body.subspan(QuorvaneMonitorLayout::kSize + i * QuorvaneMonitorDesc::kSize);
    view.monitors.push_back(LoadMonitorDesc(at, true));
  }
  return view;
}

WireResult<TiledFrameView> ReadTiledVideoBody(std::span<const uint8_t> body) {
  auto head = TiledFrameHead::Read(body);
  if (!head.Ok())
    return head.Error();
  const TiledFrameHead& h = head.Value();
  if (h.width == 0 || h.height == 0)
    return WireError::badValue;
  // A frame without tiles is valid if nothing follows the head. Read has refused shorter bodies,
  // so a different size here can only be a longer one.
  if (h.tileCount == 0) {
    if (body.size() != TiledFrameHead::kSize)
      return WireError::tooLong;
    return TiledFrameView{h, {}, {}};
  }
  // The table may list fewer tiles than the grid holds, but not more: a 4 by 3 grid allows up to
  // 12.
  if (size_t{h.tileColumns} * h.tileRows < h.tileCount)
    return WireError::badValue;
  size_t tableEnd = TiledFrameHead::kSize + size_t{h.tileCount} * QuorvaneTileInfo::kSize;
  // This must come before the loop, where Value() is taken unchecked and relies on each table
  // entry being whole.
  if (tableEnd > body.size())
    return WireError::tooShort;
  TiledFrameView view{h, {}, body.subspan(tableEnd)};
  uint64_t dataTotal = 0;
  for (size_t i = 0; i < h.tileCount; ++i) {
    auto t =
        QuorvaneTileInfo::Read(body.subspan(TiledFrameHead::kSize + i * QuorvaneTileInfo::kSize))
            .Value();
    // A tile may touch the frame's edge but not cross it. In a frame 1920 wide, pixelX 1856 with
    // width 64 passes and width 65 does not.
    if (t.tileX >= h.tileColumns || t.tileY >= h.tileRows || t.width == 0 || t.height == 0 ||
        uint32_t{t.pixelX} + t.width > h.width || uint32_t{t.pixelY} + t.height > h.height)
      return WireError::badValue;
    dataTotal += t.dataSize;
    view.tiles.push_back(t);
  }
  // The declared sizes must use up the tile data exactly. The sum is 64 bits wide, so even 65535
  // tiles of the largest 32-bit size cannot wrap it.
  if (tableEnd + dataTotal != body.size())
    return WireError::sizeMismatch;
  return view;
}

WireResult<std::vector<QuorvaneInputEvent>> ReadInputBody(std::span<const uint8_t> body) {
  if (body.size() < 4)
    return WireError::tooShort;
  size_t count = LoadU16(body, 0);
  // The two bytes after the count are not looked at. The largest count needs 4 + 65535 * 8 =
  // 524284 bytes, and an exact match is required before anything is reserved.
  size_t need = 4 + count * QuorvaneInputEvent::kSize;
  if (body.size() < need)
    return WireError::tooShort;
  if (body.size() > need)
    return WireError::tooLong;
  std::vector<QuorvaneInputEvent> events;
  events.reserve(count);
  for (size_t i = 0; i < count; ++i)
    events.push_back(QuorvaneInputEvent::Read(body.subspan(4 + i * 8)).Value());
  return events;
}

WireResult<FrameAck> ReadFrameAckBody(std::span<const uint8_t> body) {
  if (body.size() < 8)
    return WireError::tooShort;
  if (body.size() > 8)
    return WireError::tooLong;
  return FrameAck{LoadU32(body, 0), LoadU32(body, 4)};
}

WireResult<PeerName> ReadPeerNameBody(std::span<const uint8_t> body) {
  // Only a minimum is required; bytes after the fixed-size body are ignored.
  if (body.size() < kPeerNameBodySize)
    return WireError::tooShort;
  PeerName p;
  std::copy_n(body.begin(), 16, p.clientId.begin());
  auto field = body.subspan(16, kDeviceNameField);
  // A name that fills its field has no zero byte, and then the search stops at the field's end.
  auto end = std::find(field.begin(), field.end(), uint8_t{0});
  p.deviceName = Utf8Repaired(field.first(static_cast<size_t>(end - field.begin())));
  return p;
}

} // namespace Quorvane::Stream
