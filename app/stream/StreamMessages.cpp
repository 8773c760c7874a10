/*
 * Converts the stream's records to bytes and back, and checks incoming bodies before handing them
 * on. Records write their fields in a fixed order, and the matching Read takes them from the same
 * offsets, so the two sides must change together. The Make functions build a body first and then
 * let MakeStreamMessage put the common header in front. On the way in, ReadStreamMessage splits
 * off one message and the body reader for its type does the rest, returning a WireError when sizes
 * or values do not fit. Payload views point into the caller's bytes, which must outlive them.
 */
#include "app/stream/StreamMessages.h"

#include "app/stream/ByteOrder.h"
#include "app/stream/Utf8.h"

#include <algorithm>
#include <ctime>

namespace Quorvane::Stream {

// The range also lets through the unassigned types; NamesMessage is the test that rules those out.
std::optional<StreamMessageType> StreamMessageTypeFromRaw(uint8_t raw) {
  if (raw < 1 || raw > 19)
    return std::nullopt;
  return static_cast<StreamMessageType>(raw);
}

bool NamesMessage(StreamMessageType type) {
  return type != StreamMessageType::unassigned10 && type != StreamMessageType::unassigned16 &&
         type != StreamMessageType::unassigned17;
}

// There is no default case, so a compiler can warn when a new enumerator has no name here.
// Unassigned types and values outside the enum share the final return.
const char* StreamMessageTypeName(StreamMessageType type) {
  switch (type) {
  case StreamMessageType::video:
    return "video";
  case StreamMessageType::input:
    return "input";
  case StreamMessageType::command:
    return "command";
  case StreamMessageType::frameAck:
    return "frameAck";
  case StreamMessageType::stats:
    return "stats";
  case StreamMessageType::handshake:
    return "handshake";
  case StreamMessageType::tiledVideo:
    return "tiledVideo";
  case StreamMessageType::audio:
    return "audio";
  case StreamMessageType::micAudio:
    return "micAudio";
  case StreamMessageType::hostLayout:
    return "hostLayout";
  case StreamMessageType::clientLayout:
    return "clientLayout";
  case StreamMessageType::webcamFrame:
    return "webcamFrame";
  case StreamMessageType::pong:
    return "pong";
  case StreamMessageType::clipboard:
    return "clipboard";
  case StreamMessageType::peerName:
    return "peerName";
  case StreamMessageType::usb:
    return "usb";
  case StreamMessageType::unassigned10:
  case StreamMessageType::unassigned16:
  case StreamMessageType::unassigned17:
    break;
  }
  return "unassigned";
}

const char* WireErrorName(WireError error) {
  switch (error) {
  case WireError::none:
    return "ok";
  case WireError::tooShort:
    return "too short";
  case WireError::tooLong:
    return "too long";
  case WireError::badMagic:
    return "bad magic";
  case WireError::sizeMismatch:
    return "size mismatch";
  case WireError::badValue:
    return "bad value";
  }
  return "unknown";
}

// ---- Records ----

void StreamMessageHeader::AppendTo(std::vector<uint8_t>& out) const {
  // The order of these calls is the wire layout: magic at 0, type at 4, length at 8 and timestamp
  // at 12, 20 bytes in all.
  ByteWriter w(out);
  w.U32(magic);
  w.U32(type);
  w.U32(length);
  w.U64(timestamp);
}

// The magic is checked before the length, so foreign bytes are reported as badMagic and not as an
// absurd size. The type is passed on as a raw number, to be mapped with StreamMessageTypeFromRaw.
WireResult<StreamMessageHeader> StreamMessageHeader::Read(std::span<const uint8_t> b) {
  if (b.size() < kSize)
    return WireError::tooShort;
  StreamMessageHeader h;
  h.magic = LoadU32(b, 0);
  if (h.magic != kStreamMessageMagic)
    return WireError::badMagic;
  h.type = LoadU32(b, 4);
  h.length = LoadU32(b, 8);
  h.timestamp = LoadU64(b, 12);
  // Bounds the length before callers use it to wait for or slice a body.
  if (h.length > kMaxStreamMessageBody)
    return WireError::tooLong;
  return h;
}

void QuorvaneVideoHeader::AppendTo(std::vector<uint8_t>& out) const {
  ByteWriter w(out);
  w.U32(frameId);
  w.U16(width);
  w.U16(height);
  w.U32(flags);
  w.U32(dataSize);
}

// Reads only the fixed fields; whether dataSize fits the body is for ReadVideoBody to decide, as
// it knows the whole span.
WireResult<QuorvaneVideoHeader> QuorvaneVideoHeader::Read(std::span<const uint8_t> b) {
  if (b.size() < kSize)
    return WireError::tooShort;
  return QuorvaneVideoHeader{LoadU32(b, 0), LoadU16(b, 4), LoadU16(b, 6), LoadU32(b, 8),
                             LoadU32(b, 12)};
}

void QuorvaneDgramVideoHeader::AppendTo(std::vector<uint8_t>& out) const {
  ByteWriter w(out);
  w.U32(magic);
  w.U32(frameId);
  w.U32(frameSize);
  w.U32(fragOffset);
  w.U16(fragCount);
  w.U16(width);
  w.U16(height);
  // Takes up bytes 22 and 23, which keeps flags at offset 24 where Read expects it.
  w.U16(reserved);
  w.U32(flags);
}

// Datagrams carry their own magic and no StreamMessageHeader, so this is the first check such
// bytes get. The fragment fields come back as they were sent.
WireResult<QuorvaneDgramVideoHeader> QuorvaneDgramVideoHeader::Read(std::span<const uint8_t> b) {
  if (b.size() < kSize)
    return WireError::tooShort;
  QuorvaneDgramVideoHeader h;
  h.magic = LoadU32(b, 0);
  if (h.magic != kDgramVideoMagic)
    return WireError::badMagic;
  h.frameId = LoadU32(b, 4);
  h.frameSize = LoadU32(b, 8);
  h.fragOffset = LoadU32(b, 12);
  h.fragCount = LoadU16(b, 16);
  h.width = LoadU16(b, 18);
  h.height = LoadU16(b, 20);
  h.reserved = LoadU16(b, 22);
  h.flags = LoadU32(b, 24);
  return h;
}

// Four 16-bit values, 8 bytes in all; what the parameters mean depends on the command.
void QuorvaneCommand::AppendTo(std::vector<uint8_t>& out) const {
  ByteWriter w(out);
  w.U16(command);
  w.U16(param1);
  w.U16(param2);
  w.U16(param3);
}

WireResult<QuorvaneCommand> QuorvaneCommand::Read(std::span<const uint8_t> b) {
  if (b.size() < kSize)
    return WireError::tooShort;
  return QuorvaneCommand{LoadU16(b, 0), LoadU16(b, 2), LoadU16(b, 4), LoadU16(b, 6)};
}

void QuorvaneStats::AppendTo(std::vector<uint8_t>& out) const {
  ByteWriter w(out);
  w.U32(encodeFps);
  w.U32(bitrateBps);
  w.U16(width);
  w.U16(height);
  w.U16(quality);
  // Two single bytes at 14 and 15 bring the next 32-bit field to offset 16.
  w.U8(mode);
  w.U8(encoderType);
  w.U32(frameCount);
  w.U32(bytesSent);
  w.U16(targetFps);
  w.U16(displayHz);
  w.U32(availBwBps);
  w.U32(deliveredBps);
  w.U16(rttMs);
  w.U16(minRttMs);
  w.U16(abrScalePct);
  w.U16(transportKind);
  w.U32(sendBacklogDrops);
  w.U32(budgetBps);
}

// Bytes beyond the known fields are ignored, so a longer record is still accepted.
WireResult<QuorvaneStats> QuorvaneStats::Read(std::span<const uint8_t> b) {
  if (b.size() < kSize)
    return WireError::tooShort;
  QuorvaneStats s;
  s.encodeFps = LoadU32(b, 0);
  s.bitrateBps = LoadU32(b, 4);
  s.width = LoadU16(b, 8);
  s.height = LoadU16(b, 10);
  s.quality = LoadU16(b, 12);
  // Kept as the raw byte; StreamingModeFromRaw is what limits such a value to the known modes.
  s.mode = b[14];
  s.encoderType = b[15];
  s.frameCount = LoadU32(b, 16);
  s.bytesSent = LoadU32(b, 20);
  s.targetFps = LoadU16(b, 24);
  s.displayHz = LoadU16(b, 26);
  s.availBwBps = LoadU32(b, 28);
  s.deliveredBps = LoadU32(b, 32);
  s.rttMs = LoadU16(b, 36);
  s.minRttMs = LoadU16(b, 38);
  s.abrScalePct = LoadU16(b, 40);
  s.transportKind = LoadU16(b, 42);
  s.sendBacklogDrops = LoadU32(b, 44);
  s.budgetBps = LoadU32(b, 48);
  return s;
}

void QuorvaneHandshake::AppendTo(std::vector<uint8_t>& out) const {
  ByteWriter w(out);
  w.U16(protocolVersion);
  w.U16(capabilities);
  w.U8(codec);
  // Holds byte 5, so that capabilities2 starts at 6.
  w.U8(spare);
  w.U16(capabilities2);
}

WireResult<QuorvaneHandshake> QuorvaneHandshake::Read(std::span<const uint8_t> b) {
  if (b.size() < kSize)
    return WireError::tooShort;
  return QuorvaneHandshake{LoadU16(b, 0), LoadU16(b, 2), b[4], b[5], LoadU16(b, 6)};
}

void QuorvaneAudioHeader::AppendTo(std::vector<uint8_t>& out) const {
  ByteWriter w(out);
  w.U64(timestamp);
  w.U32(sampleRate);
  w.U8(channels);
  w.U8(frameDurationMs);
  // Sixteen bits limit one audio packet's payload to 65535 bytes.
  w.U16(dataSize);
}

WireResult<QuorvaneAudioHeader> QuorvaneAudioHeader::Read(std::span<const uint8_t> b) {
  if (b.size() < kSize)
    return WireError::tooShort;
  return QuorvaneAudioHeader{LoadU64(b, 0), LoadU32(b, 8), b[12], b[13], LoadU16(b, 14)};
}

void QuorvaneClipboardHeader::AppendTo(std::vector<uint8_t>& out) const {
  ByteWriter w(out);
  w.U8(format);
  w.U8(flags);
  w.U16(sequence);
  // Total size, offset and chunk size travel with every chunk, so each can be placed without the
  // ones before it.
  w.U32(totalSize);
  w.U32(chunkOffset);
  w.U32(chunkSize);
}

WireResult<QuorvaneClipboardHeader> QuorvaneClipboardHeader::Read(std::span<const uint8_t> b) {
  if (b.size() < kSize)
    return WireError::tooShort;
  return QuorvaneClipboardHeader{b[0],          b[1],          LoadU16(b, 2),
                                 LoadU32(b, 4), LoadU32(b, 8), LoadU32(b, 12)};
}

void QuorvaneMonitorLayout::AppendTo(std::vector<uint8_t>& out) const {
  ByteWriter w(out);
  w.U8(monitorCount);
  w.U8(activeCodec);
  w.U16(reserved);
}

WireResult<QuorvaneMonitorLayout> QuorvaneMonitorLayout::Read(std::span<const uint8_t> b) {
  if (b.size() < kSize)
    return WireError::tooShort;
  return QuorvaneMonitorLayout{b[0], b[1], LoadU16(b, 2)};
}

void QuorvaneMonitorDesc::AppendTo(std::vector<uint8_t>& out) const {
  ByteWriter w(out);
  w.U8(monitorId);
  w.U8(flags);
  w.U16(width);
  w.U16(height);
  // Positions are signed, since a monitor can lie left of or above the origin.
  w.I16(left);
  w.I16(top);
  w.U16(refreshHz);
}

namespace {
// A 10-byte entry (no refresh rate) or a 12-byte one.
QuorvaneMonitorDesc LoadMonitorDesc(std::span<const uint8_t> b, bool withRefresh) {
  QuorvaneMonitorDesc d;
  d.monitorId = b[0];
  d.flags = b[1];
  d.width = LoadU16(b, 2);
  d.height = LoadU16(b, 4);
  // The cast restores the sign: 0xF880 is read as 63616 and becomes -1920.
  d.left = static_cast<int16_t>(LoadU16(b, 6));
  d.top = static_cast<int16_t>(LoadU16(b, 8));
  // A short entry ends at byte 10, so nothing may be read there; 0 then stands for an unknown
  // rate.
  d.refreshHz = withRefresh ? LoadU16(b, 10) : 0;
  return d;
}
} // namespace

// Handles the 12-byte form only. ReadHostLayoutBody chooses between the two forms itself, from the
// size of the body.
WireResult<QuorvaneMonitorDesc> QuorvaneMonitorDesc::Read(std::span<const uint8_t> b) {
  if (b.size() < kSize)
    return WireError::tooShort;
  return LoadMonitorDesc(b, true);
}

void QuorvaneInputEvent::AppendTo(std::vector<uint8_t>& out) const {
  ByteWriter w(out);
  w.U8(type);
  w.U8(flags);
  w.U16(x);
  w.U16(y);
  w.U16(data);
}

WireResult<QuorvaneInputEvent> QuorvaneInputEvent::Read(std::span<const uint8_t> b) {
  if (b.size() < kSize)
    return WireError::tooShort;
  return QuorvaneInputEvent{b[0], b[1], LoadU16(b, 2), LoadU16(b, 4), LoadU16(b, 6)};
}

void TiledFrameHead::AppendTo(std::vector<uint8_t>& out) const {
  ByteWriter w(out);
  // This zero and the one after tileRows fill bytes 0 to 3 and 10 to 13. Read skips both, which is
  // why it goes from offset 0 straight to 4 and from 9 to 14.
  w.U32(0);
  w.U16(width);
  w.U16(height);
  w.U8(tileColumns);
  w.U8(tileRows);
  w.U32(0);
  w.U16(tileCount);
}

WireResult<TiledFrameHead> TiledFrameHead::Read(std::span<const uint8_t> b) {
  if (b.size() < kSize)
    return WireError::tooShort;
  return TiledFrameHead{LoadU16(b, 4), LoadU16(b, 6), b[8], b[9], LoadU16(b, 14)};
}

void QuorvaneTileInfo::AppendTo(std::vector<uint8_t>& out) const {
  ByteWriter w(out);
  w.U8(tileX);
  w.U8(tileY);
  w.U16(pixelX);
  w.U16(pixelY);
  w.U16(width);
  w.U16(height);
  w.U16(flags);
  // The size of this tile's share of the data that follows the table; ReadTiledVideoBody adds
  // these up to check the body.
  w.U32(dataSize);
}

WireResult<QuorvaneTileInfo> QuorvaneTileInfo::Read(std::span<const uint8_t> b) {
  if (b.size() < kSize)
    return WireError::tooShort;
  return QuorvaneTileInfo{b[0],          b[1],          LoadU16(b, 2),  LoadU16(b, 4),
                          LoadU16(b, 6), LoadU16(b, 8), LoadU16(b, 10), LoadU32(b, 12)};
}

// Values 0 to 2 are modes; 3 and above give nullopt instead of an enum value without a name.
std::optional<StreamingMode> StreamingModeFromRaw(uint32_t raw) {
  if (raw > 2)
    return std::nullopt;
  return static_cast<StreamingMode>(raw);
}

std::optional<HostCursorShape> HostCursorShapeFromRaw(uint16_t raw) {
  // Shapes run from 0 to 11, so 12 is the first value refused.
  if (raw > 11)
    return std::nullopt;
  return static_cast<HostCursorShape>(raw);
}

// ---- Builders ----

uint64_t HostClockTicks() {
  timespec ts{};
  // The monotonic clock does not jump when the wall clock is set, but its start is arbitrary, so
  // only differences between readings on one machine mean anything.
  clock_gettime(CLOCK_MONOTONIC, &ts);
  // Seconds are widened before multiplying, so the product is computed in 64 bits: 2 s and 5 ns
  // give 2000000005.
  return static_cast<uint64_t>(ts.tv_sec) * 1'000'000'000u + static_cast<uint64_t>(ts.tv_nsec);
}

// Puts the common header in front of a finished body. The body has to stay within
// kMaxStreamMessageBody, because StreamMessageHeader::Read refuses a larger length. The magic is
// not set here and comes from the header's own default.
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
  QuorvaneHandshake{QuorvaneHandshake::kClientProtocolVersion, capabilities, codec, 0,
                    capabilities2}
      .AppendTo(body);
  return MakeStreamMessage(StreamMessageType::handshake, body, timestamp);
}

// The body has a fixed size: 16 bytes of id, then the name, then zeros.
std::vector<uint8_t> MakeIdentityMessage(const std::array<uint8_t, 16>& clientId,
                                         std::string_view deviceName, uint64_t timestamp) {
  std::vector<uint8_t> body(clientId.begin(), clientId.end());
  std::string name = Utf8Prefix(deviceName, kMaxDeviceNameBytes);
  body.insert(body.end(), name.begin(), name.end());
  // The zero fill also ends the name, since ReadPeerNameBody searches for the first zero byte.
  body.resize(kPeerNameBodySize, 0);
  return MakeStreamMessage(StreamMessageType::peerName, body, timestamp);
}

std::vector<uint8_t> MakeInputMessage(std::span<const QuorvaneInputEvent> events,
                                      uint64_t timestamp) {
  // No events means no message at all: the caller gets an empty vector, not a message with a count
  // of zero.
  if (events.empty())
    return {};
  std::vector<uint8_t> body;
  body.reserve(4 + events.size() * QuorvaneInputEvent::kSize);
  ByteWriter w(body);
  // The count is 16 bits wide and is followed by two zero bytes. Three events make a body of 4 + 3
  // * 8 = 28 bytes.
  w.U16(static_cast<uint16_t>(events.size()));
  w.U16(0);
  for (const auto& e : events)
    e.AppendTo(body);
  return MakeStreamMessage(StreamMessageType::input, body, timestamp);
}

std::vector<uint8_t> MakeMonitorLayoutMessage(std::span<const QuorvaneMonitorDesc> monitors,
                                              uint64_t timestamp) {
  std::vector<uint8_t> body;
  // The count goes out as one byte, so at most 255 monitors can be described. Entries use the
  // 12-byte form, the only one ReadClientLayoutBody takes.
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
  // Splits the first message off the bytes. tooShort covers both an incomplete header and an
  // incomplete body, so a stream reader can take it as a need for more bytes.
  auto header = StreamMessageHeader::Read(bytes);
  if (!header.ok())
    return header.error();
  // With a 20-byte header and a length of 100, 120 bytes are needed. The total is returned too, so
  // the caller knows where the next message starts; bytes beyond it are left alone.
  size_t total = StreamMessageHeader::kSize + size_t{header->length};
  if (bytes.size() < total)
    return WireError::tooShort;
  return StreamMessageView{header.value(),
                           bytes.subspan(StreamMessageHeader::kSize, header->length), total};
}

WireResult<VideoFrameView> ReadVideoBody(std::span<const uint8_t> body) {
  auto h = QuorvaneVideoHeader::Read(body);
  if (!h.ok())
    return h.error();
  // Read has already ensured the header is there, so the subtraction cannot go below zero. The
  // payload must match exactly; missing and surplus bytes are both refused.
  if (size_t{h->dataSize} != body.size() - QuorvaneVideoHeader::kSize)
    return WireError::sizeMismatch;
  return VideoFrameView{h.value(), body.subspan(QuorvaneVideoHeader::kSize)};
}

WireResult<DgramVideoView> ReadDgramVideo(std::span<const uint8_t> datagram) {
  auto h = QuorvaneDgramVideoHeader::Read(datagram);
  if (!h.ok())
    return h.error();
  // A datagram has no payload length field, so everything after the header is the fragment.
  return DgramVideoView{h.value(), datagram.subspan(QuorvaneDgramVideoHeader::kSize)};
}

WireResult<AudioPacketView> ReadAudioBody(std::span<const uint8_t> body) {
  auto h = QuorvaneAudioHeader::Read(body);
  if (!h.ok())
    return h.error();
  if (size_t{h->dataSize} != body.size() - QuorvaneAudioHeader::kSize)
    return WireError::sizeMismatch;
  // Only these rates pass; 44100, for example, gives badValue.
  static constexpr uint32_t kRates[] = {8000, 12000, 16000, 24000, 48000};
  if (std::find(std::begin(kRates), std::end(kRates), h->sampleRate) == std::end(kRates))
    return WireError::badValue;
  // Zero channels would leave no samples to divide among, so the range starts at 1.
  if (h->channels < 1 || h->channels > 8)
    return WireError::badValue;
  return AudioPacketView{h.value(), body.subspan(QuorvaneAudioHeader::kSize)};
}

WireResult<ClipboardChunkView> ReadClipboardBody(std::span<const uint8_t> body) {
  auto h = QuorvaneClipboardHeader::Read(body);
  if (!h.ok())
    return h.error();
  // Only the header's presence is checked; the chunk is whatever follows it.
  return ClipboardChunkView{h.value(), body.subspan(QuorvaneClipboardHeader::kSize)};
}

// The layout does not say which entry form it uses, so the size decides. With two monitors, 24
// remaining bytes mean 12-byte entries and 20 mean 10-byte ones; any other size is a mismatch.
WireResult<MonitorLayoutView> ReadHostLayoutBody(std::span<const uint8_t> body) {
  auto layout = QuorvaneMonitorLayout::Read(body);
  if (!layout.ok())
    return layout.error();
  MonitorLayoutView view{layout.value(), {}};
  size_t count = layout->monitorCount;
  size_t rest = body.size() - QuorvaneMonitorLayout::kSize;
  // Handled first because with no entries both sizes would be 0 and could not tell the forms
  // apart. Zero monitors is valid, but only with nothing after the layout.
  if (count == 0) {
    if (rest != 0)
      return WireError::tooLong;
    return view;
  }
  if (count > kMaxHostMonitors)
    return WireError::badValue;
  size_t entry;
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

// Stricter than the host form: entries must be 12 bytes. Two monitors need exactly 4 + 24 = 28
// bytes, and a shorter or longer body gets its own error.
WireResult<MonitorLayoutView> ReadClientLayoutBody(std::span<const uint8_t> body) {
  auto layout = QuorvaneMonitorLayout::Read(body);
  if (!layout.ok())
    return layout.error();
  size_t need = QuorvaneMonitorLayout::kSize + layout->monitorCount * QuorvaneMonitorDesc::kSize;
  if (body.size() < need)
    return WireError::tooShort;
  if (body.size() > need)
    return WireError::tooLong;
  MonitorLayoutView view{layout.value(), {}};
  for (size_t i = 0; i < layout->monitorCount; ++i) {
    // The span runs to the end of the body, but LoadMonitorDesc reads only its first 12 bytes.
    auto at = body.subspan(QuorvaneMonitorLayout::kSize + i * QuorvaneMonitorDesc::kSize);
    view.monitors.push_back(LoadMonitorDesc(at, true));
  }
  return view;
}

// The body is a 16-byte head, a table of 16-byte tile entries and then the tiles' data joined
// together. The table is fully checked before a view is returned, so callers get either a
// consistent frame or an error.
WireResult<TiledFrameView> ReadTiledVideoBody(std::span<const uint8_t> body) {
  auto head = TiledFrameHead::Read(body);
  if (!head.ok())
    return head.error();
  const TiledFrameHead& h = head.value();
  if (h.width == 0 || h.height == 0)
    return WireError::badValue;
  // A frame without tiles is valid and consists of the head alone.
  if (h.tileCount == 0) {
    if (body.size() != TiledFrameHead::kSize)
      return WireError::tooLong;
    return TiledFrameView{h, {}, {}};
  }
  // A 4 by 2 grid holds 8 tiles, so a count of 9 is refused. Fewer is allowed, which lets a frame
  // carry only part of the grid.
  if (size_t{h.tileColumns} * h.tileRows < h.tileCount)
    return WireError::badValue;
  // For three tiles the table ends at 16 + 3 * 16 = 64, and the data starts there.
  size_t tableEnd = TiledFrameHead::kSize + size_t{h.tileCount} * QuorvaneTileInfo::kSize;
  if (tableEnd > body.size())
    return WireError::tooShort;
  TiledFrameView view{h, {}, body.subspan(tableEnd)};
  // Summed in 64 bits, as many 32-bit sizes together can exceed 32 bits.
  uint64_t dataTotal = 0;
  for (size_t i = 0; i < h.tileCount; ++i) {
    // value() needs no test here, because tableEnd was checked against the body and each entry is
    // therefore complete.
    auto t =
        QuorvaneTileInfo::Read(body.subspan(TiledFrameHead::kSize + i * QuorvaneTileInfo::kSize))
            .value();
    // Each tile must lie in the grid, have an area and stay inside the frame. The sums use 32
    // bits, so 65000 + 1000 gives 66000 and fails, instead of wrapping to a small number.
    if (t.tileX >= h.tileColumns || t.tileY >= h.tileRows || t.width == 0 || t.height == 0 ||
        uint32_t{t.pixelX} + t.width > h.width || uint32_t{t.pixelY} + t.height > h.height)
      return WireError::badValue;
    dataTotal += t.dataSize;
    view.tiles.push_back(t);
  }
  // The sizes must account for every byte after the table, so a caller can walk the data by adding
  // up dataSize.
  if (tableEnd + dataTotal != body.size())
    return WireError::sizeMismatch;
  return view;
}

// The counterpart of MakeInputMessage. Bytes 2 and 3 are skipped unread, and a count of zero with
// a 4-byte body gives an empty list.
WireResult<std::vector<QuorvaneInputEvent>> ReadInputBody(std::span<const uint8_t> body) {
  if (body.size() < 4)
    return WireError::tooShort;
  size_t count = LoadU16(body, 0);
  // The body must have exactly this size, which is why the Read calls below cannot fail.
  size_t need = 4 + count * QuorvaneInputEvent::kSize;
  if (body.size() < need)
    return WireError::tooShort;
  if (body.size() > need)
    return WireError::tooLong;
  std::vector<QuorvaneInputEvent> events;
  events.reserve(count);
  for (size_t i = 0; i < count; ++i)
    events.push_back(QuorvaneInputEvent::Read(body.subspan(4 + i * 8)).value());
  return events;
}

WireResult<FrameAck> ReadFrameAckBody(std::span<const uint8_t> body) {
  // Frame id and decode time are 4 bytes each, and no other size is accepted.
  if (body.size() < 8)
    return WireError::tooShort;
  if (body.size() > 8)
    return WireError::tooLong;
  return FrameAck{LoadU32(body, 0), LoadU32(body, 4)};
}

WireResult<PeerName> ReadPeerNameBody(std::span<const uint8_t> body) {
  // Only a minimum: bytes beyond the fixed size are ignored.
  if (body.size() < kPeerNameBodySize)
    return WireError::tooShort;
  PeerName p;
  std::copy_n(body.begin(), 16, p.clientId.begin());
  auto field = body.subspan(16, kDeviceNameField);
  // Without a zero byte the search ends at the field's end, so a name that fills the whole field
  // is taken in full.
  auto end = std::find(field.begin(), field.end(), uint8_t{0});
  p.deviceName = Utf8Repaired(field.first(static_cast<size_t>(end - field.begin())));
  return p;
}

} // namespace Quorvane::Stream
