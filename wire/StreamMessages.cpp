// The message types' names and the fixed records of the stream protocol, each written and read
// in one place. Whole messages and their bodies are in StreamMessageBodies.cpp.
#include "wire/StreamMessages.h"

#include "wire/ByteOrder.h"
#include "wire/StreamMessagesDetail.h"

namespace Quorvane::Stream {

// The range is tested before the cast, so 0 and anything above 19 give no type. The unassigned
// values within the range do come back as types; NamesMessage tells them apart.
std::optional<StreamMessageType> StreamMessageTypeFromRaw(uint8_t raw) {
  if (raw < 1 || raw > 19)
    return std::nullopt;
  return static_cast<StreamMessageType>(raw);
}

bool NamesMessage(StreamMessageType type) {
  return type != StreamMessageType::unassigned10 && type != StreamMessageType::unassigned16 &&
         type != StreamMessageType::unassigned17;
}

const char* StreamMessageTypeName(StreamMessageType type) {
  // There is no default label, so a compiler that warns about unhandled enumerators can point out
  // a new type missing here. Unassigned types leave the switch and share the final return.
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
  // Reached only when the value is none of the enumerators listed above.
  return "unknown";
}

// ---- Records ----

void StreamMessageHeader::AppendTo(std::vector<uint8_t>& out) const {
  // The write order fixes the offsets that Read relies on: magic at 0, type at 4, length at 8 and
  // timestamp at 12, 20 bytes in all.
  ByteWriter w(out);
  w.U32(magic);
  w.U32(type);
  w.U32(length);
  w.U64(timestamp);
}

WireResult<StreamMessageHeader> StreamMessageHeader::Read(std::span<const uint8_t> b) {
  if (b.size() < kSize)
    return WireError::tooShort;
  StreamMessageHeader h;
  h.magic = LoadU32(b, 0);
  // The magic is tested before the other fields, so bytes that do not start a message report
  // badMagic and not a meaningless length.
  if (h.magic != kStreamMessageMagic)
    return WireError::badMagic;
  // ReadEnvelopeHead receives a bare pointer with no length, so the size check above has to come
  // first.
  const WireFormat::EnvelopeHead head = WireFormat::ReadEnvelopeHead(b.data());
  h.type = head.type;
  h.length = head.length;
  h.timestamp = head.timestamp;
  // A length equal to the limit passes. Whether that many bytes have arrived is not asked here;
  // ReadStreamMessage does that.
  if (h.length > kMaxStreamMessageBody)
    return WireError::tooLong;
  return h;
}

void QuorvaneVideoHeader::AppendTo(std::vector<uint8_t>& out) const {
  // Fields are packed without gaps into 16 bytes, and the order must stay in step with the offsets
  // in Read.
  ByteWriter w(out);
  w.U32(frameId);
  w.U16(width);
  w.U16(height);
  w.U32(flags);
  w.U32(dataSize);
}

WireResult<QuorvaneVideoHeader> QuorvaneVideoHeader::Read(std::span<const uint8_t> b) {
  // Only a minimum, because the encoded frame follows the header in the same span; ReadVideoBody
  // checks its size.
  if (b.size() < kSize)
    return WireError::tooShort;
  return QuorvaneVideoHeader{LoadU32(b, 0), LoadU16(b, 4), LoadU16(b, 6), LoadU32(b, 8),
                             LoadU32(b, 12)};
}

void QuorvaneDgramVideoHeader::AppendTo(std::vector<uint8_t>& out) const {
  // The record takes 28 bytes. Unlike the video header it starts with a magic, since each datagram
  // has to be recognised on its own.
  ByteWriter w(out);
  w.U32(magic);
  w.U32(frameId);
  w.U32(frameSize);
  w.U32(fragOffset);
  w.U16(fragCount);
  w.U16(width);
  w.U16(height);
  w.U16(reserved);
  w.U32(flags);
}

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
  // The reserved field is kept as received, so a record that is read and written again keeps its
  // bytes.
  h.reserved = LoadU16(b, 22);
  h.flags = LoadU32(b, 24);
  return h;
}

void QuorvaneCommand::AppendTo(std::vector<uint8_t>& out) const {
  // Four 16-bit fields, 8 bytes. The parameters take their meaning from the command: an automatic
  // request for 60 frames per second has command 3, param1 60 and param3 2.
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
  // The record is 52 bytes. The single bytes mode and encoderType sit at 14 and 15, which leaves
  // each 32-bit field on a multiple of four. A field inserted in the middle would shift every
  // offset after it in Read.
  ByteWriter w(out);
  w.U32(encodeFps);
  w.U32(bitrateBps);
  w.U16(width);
  w.U16(height);
  w.U16(quality);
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

WireResult<QuorvaneStats> QuorvaneStats::Read(std::span<const uint8_t> b) {
  // A longer body is accepted and its tail ignored; a shorter one is refused whole, so no field is
  // left half filled.
  if (b.size() < kSize)
    return WireError::tooShort;
  QuorvaneStats s;
  s.encodeFps = LoadU32(b, 0);
  s.bitrateBps = LoadU32(b, 4);
  s.width = LoadU16(b, 8);
  s.height = LoadU16(b, 10);
  s.quality = LoadU16(b, 12);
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
  // The spare byte keeps capabilities2 at the even offset 6, for a record of 8 bytes.
  ByteWriter w(out);
  w.U16(protocolVersion);
  w.U16(capabilities);
  w.U8(codec);
  w.U8(spare);
  w.U16(capabilities2);
}

WireResult<QuorvaneHandshake> QuorvaneHandshake::Read(std::span<const uint8_t> b) {
  // Only the length is checked. The protocol version and the codec are returned as sent, for the
  // caller to judge.
  if (b.size() < kSize)
    return WireError::tooShort;
  return QuorvaneHandshake{LoadU16(b, 0), LoadU16(b, 2), b[4], b[5], LoadU16(b, 6)};
}

void QuorvaneAudioHeader::AppendTo(std::vector<uint8_t>& out) const {
  // 16 bytes. With dataSize at 16 bits, one packet can declare at most 65535 bytes of audio.
  ByteWriter w(out);
  w.U64(timestamp);
  w.U32(sampleRate);
  w.U8(channels);
  w.U8(frameDurationMs);
  w.U16(dataSize);
}

WireResult<QuorvaneAudioHeader> QuorvaneAudioHeader::Read(std::span<const uint8_t> b) {
  // The sample rate, channel count and data size are not judged here; ReadAudioBody does that.
  if (b.size() < kSize)
    return WireError::tooShort;
  return QuorvaneAudioHeader{LoadU64(b, 0), LoadU32(b, 8), b[12], b[13], LoadU16(b, 14)};
}

void QuorvaneClipboardHeader::AppendTo(std::vector<uint8_t>& out) const {
  // 16 bytes. Each chunk repeats the total size and carries its own offset, so its place in the
  // whole can be told from its header alone.
  ByteWriter w(out);
  w.U8(format);
  w.U8(flags);
  w.U16(sequence);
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
  // Just the 4-byte prefix: the caller appends the entries itself, and their number must equal
  // monitorCount.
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
  // This writes the 12-byte form. The position is signed because a monitor may lie to the left of
  // the origin or above it.
  ByteWriter w(out);
  w.U8(monitorId);
  w.U8(flags);
  w.U16(width);
  w.U16(height);
  w.I16(left);
  w.I16(top);
  w.U16(refreshHz);
}

// A 10-byte entry (no refresh rate) or a 12-byte one.
QuorvaneMonitorDesc StreamMessagesDetail::LoadMonitorDesc(std::span<const uint8_t> b,
                                                          bool withRefresh) {
  // Nothing is checked here: the caller must supply at least 12 bytes, or 10 when withRefresh is
  // false.
  QuorvaneMonitorDesc d;
  d.monitorId = b[0];
  d.flags = b[1];
  d.width = LoadU16(b, 2);
  d.height = LoadU16(b, 4);
  // The signed position is read as unsigned and cast back: -1920 travels as 63616 and becomes
  // -1920 again.
  d.left = static_cast<int16_t>(LoadU16(b, 6));
  d.top = static_cast<int16_t>(LoadU16(b, 8));
  // A 0 here can mean that the entry had no rate field, not only that a rate of 0 was sent.
  d.refreshHz = withRefresh ? LoadU16(b, 10) : 0;
  return d;
}

using StreamMessagesDetail::LoadMonitorDesc;

WireResult<QuorvaneMonitorDesc> QuorvaneMonitorDesc::Read(std::span<const uint8_t> b) {
  // Only the 12-byte form is taken here; ReadHostLayoutBody calls LoadMonitorDesc directly for the
  // short one.
  if (b.size() < kSize)
    return WireError::tooShort;
  return LoadMonitorDesc(b, true);
}

void QuorvaneInputEvent::AppendTo(std::vector<uint8_t>& out) const {
  // 8 bytes per event, the step by which ReadInputBody walks its list.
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
  // The two zero words, at offsets 0 and 10, hold places in the 16-byte head. Read passes over
  // both, so whatever a sender puts there is dropped.
  w.U32(0);
  w.U16(width);
  w.U16(height);
  w.U8(tileColumns);
  w.U8(tileRows);
  w.U32(0);
  w.U16(tileCount);
}

WireResult<TiledFrameHead> TiledFrameHead::Read(std::span<const uint8_t> b) {
  // A zero width or height still passes here; ReadTiledVideoBody refuses it.
  if (b.size() < kSize)
    return WireError::tooShort;
  return TiledFrameHead{LoadU16(b, 4), LoadU16(b, 6), b[8], b[9], LoadU16(b, 14)};
}

void QuorvaneTileInfo::AppendTo(std::vector<uint8_t>& out) const {
  // 16 bytes per entry. The tile's data is not next to it: ReadTiledVideoBody expects the whole
  // table first and all the data after it.
  ByteWriter w(out);
  w.U8(tileX);
  w.U8(tileY);
  w.U16(pixelX);
  w.U16(pixelY);
  w.U16(width);
  w.U16(height);
  w.U16(flags);
  w.U32(dataSize);
}

WireResult<QuorvaneTileInfo> QuorvaneTileInfo::Read(std::span<const uint8_t> b) {
  if (b.size() < kSize)
    return WireError::tooShort;
  return QuorvaneTileInfo{b[0],          b[1],          LoadU16(b, 2),  LoadU16(b, 4),
                          LoadU16(b, 6), LoadU16(b, 8), LoadU16(b, 10), LoadU32(b, 12)};
}

std::optional<StreamingMode> StreamingModeFromRaw(uint32_t raw) {
  // Only 0, 1 and 2 become modes, so the cast cannot yield a value above 2. A new mode needs this
  // bound raised too.
  if (raw > 2)
    return std::nullopt;
  return static_cast<StreamingMode>(raw);
}

std::optional<HostCursorShape> HostCursorShapeFromRaw(uint16_t raw) {
  // Shapes are numbered 0 to 11; a higher number gives nullopt, and the caller chooses what to
  // show instead.
  if (raw > 11)
    return std::nullopt;
  return static_cast<HostCursorShape>(raw);
}

} // namespace Quorvane::Stream
