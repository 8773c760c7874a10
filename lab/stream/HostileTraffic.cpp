#include "lab/stream/HostileTraffic.h"

#include <algorithm>
#include <array>

#include "transport/quic/QuicConnection.h"
#include "wire/StreamMessages.h"

namespace Quorvane::Lab {

using namespace Quorvane::Stream;

namespace {
// The machine keeps at most this much waiting in its send stream, as a real one does; the flood
// is as fast as the client reads.
constexpr size_t kFloodBacklog = 8u << 20;
constexpr size_t kKeyFrameBytes = 512u * 1024;
constexpr uint64_t kStallAfterMs = 2000;
constexpr uint64_t kDropAfterMs = 3000;
constexpr uint64_t kOversizedEveryMs = 1000;

struct Named {
  const char* name;
  HostileKind kind;
};
constexpr std::array<Named, 6> kNames{{{"keyframes", HostileKind::keyframes},
                                       {"malformed", HostileKind::malformed},
                                       {"random", HostileKind::random},
                                       {"stall", HostileKind::stall},
                                       {"drops", HostileKind::drops},
                                       {"damaged", HostileKind::damaged}}};
} // namespace

std::optional<HostileKind> HostileKindFromName(std::string_view name) {
  for (const Named& n : kNames)
    if (name == n.name)
      return n.kind;
  return std::nullopt;
}

const char* HostileKindChoices() {
  return "keyframes|malformed|random|stall|drops|damaged";
}

HostileTraffic::HostileTraffic(HostileKind kind, std::vector<uint8_t> keyFrame, uint16_t width,
                               uint16_t height, uint64_t seed)
    : kind_(kind), keyFrame_(std::move(keyFrame)), width_(width), height_(height), random_(seed) {}

HostileTraffic::Turn HostileTraffic::Service(Transport::QuicConnection& conn,
                                             uint64_t sinceStartMs) {
  Turn turn;
  switch (kind_) {
  case HostileKind::none:
    break;
  case HostileKind::keyframes:
    turn.ownVideo = false;
    FloodKeyFrames(conn);
    break;
  case HostileKind::malformed:
    turn.ownVideo = false; // in every session, a renewed or reconnected one too
    SendMalformed(conn, sinceStartMs);
    break;
  case HostileKind::random:
    SendRandom(conn);
    break;
  case HostileKind::stall:
    turn.stopReading = sinceStartMs >= kStallAfterMs;
    break;
  case HostileKind::drops:
    turn.dropSession = sinceStartMs >= kDropAfterMs;
    break;
  case HostileKind::damaged:
    break; // the machine's own pictures are damaged as they go out
  }
  return turn;
}

std::vector<uint8_t> HostileTraffic::RandomBytes(size_t n) {
  std::vector<uint8_t> out(n);
  for (size_t i = 0; i < n; i += 8) {
    const uint64_t word = random_();
    for (size_t k = 0; k < 8 && i + k < n; ++k)
      out[i + k] = static_cast<uint8_t>(word >> (8 * k));
  }
  return out;
}

// Lengths around every record size a reader checks, and some larger.
size_t HostileTraffic::RandomLength() {
  static constexpr std::array<size_t, 12> kLengths{0, 1, 7, 8, 15, 16, 19, 27, 28, 52, 300, 4096};
  return kLengths[random_() % kLengths.size()] + (random_() % 3 == 0 ? random_() % 64 : 0);
}

void HostileTraffic::SendMessage(Transport::QuicConnection& conn, uint8_t type,
                                 const std::vector<uint8_t>& body) {
  std::vector<uint8_t> message;
  StreamMessageHeader header;
  header.type = type;
  header.length = static_cast<uint32_t>(body.size());
  header.timestamp = random_();
  header.AppendTo(message);
  message.insert(message.end(), body.begin(), body.end());
  conn.SendStream(0).Write(message.data(), message.size(), false);
}

void HostileTraffic::FloodKeyFrames(Transport::QuicConnection& conn) {
  if (keyFrame_.empty())
    return;
  for (int sent = 0; sent < 8 && conn.SendStream(0).Buffered() < kFloodBacklog; ++sent) {
    std::vector<uint8_t> body;
    // The real key frame, padded with trailing zero bytes (which a decoder skips) to 512 KB.
    const size_t size = std::max(keyFrame_.size(), kKeyFrameBytes);
    QuorvaneVideoHeader{nextFrameId_++, width_, height_, VideoFlags::keyFrame,
                        static_cast<uint32_t>(size)}
        .AppendTo(body);
    body.insert(body.end(), keyFrame_.begin(), keyFrame_.end());
    body.resize(QuorvaneVideoHeader::kSize + size, 0);
    SendMessage(conn, static_cast<uint8_t>(StreamMessageType::video), body);
  }
}

void HostileTraffic::SendMalformed(Transport::QuicConnection& conn, uint64_t sinceStartMs) {
  if (conn.SendStream(0).Buffered() >= kFloodBacklog)
    return;
  for (int i = 0; i < 16; ++i) {
    // Types 0 to 31: every message, the unassigned ones and some past the last.
    const auto type = static_cast<uint8_t>(random_() % 32);
    std::vector<uint8_t> body = RandomBytes(RandomLength());
    if (body.size() >= 16 && random_() % 2 == 0) {
      // A record header whose length fields lie: counts and sizes at their extremes.
      const uint32_t lie = std::array<uint32_t, 4>{0, 1, 0xFFFF, 0xFFFFFFFF}[random_() % 4];
      for (size_t at : {size_t{0}, size_t{2}, size_t{4}, size_t{12}})
        for (size_t k = 0; k < 4 && at + k < body.size(); ++k)
          body[at + k] = static_cast<uint8_t>(lie >> (8 * k));
    }
    SendMessage(conn, type, body);
  }
  if (sinceStartMs - lastOversizedMs_ >= kOversizedEveryMs) {
    lastOversizedMs_ = sinceStartMs;
    // A body far past anything the type allows (1 to 4 MiB of noise).
    const auto type = static_cast<uint8_t>(1 + random_() % 19);
    SendMessage(conn, type, RandomBytes((1u << 20) + random_() % (3u << 20)));
  }
}

void HostileTraffic::SendRandom(Transport::QuicConnection& conn) {
  if (conn.SendStream(0).Buffered() < kFloodBacklog) {
    // Raw noise in the stream: no envelope at all, so the reader must find its way back.
    auto noise = RandomBytes(1 + random_() % 16384);
    conn.SendStream(0).Write(noise.data(), noise.size(), false);
  }
  SendDatagrams(conn, 32);
}

void HostileTraffic::SendDatagrams(Transport::QuicConnection& conn, int count) {
  for (int i = 0; i < count; ++i) {
    std::vector<uint8_t> datagram;
    if (random_() % 2 == 0) {
      // Shaped like a video fragment: the largest frame cut into one-byte pieces at random
      // offsets, or a fragment whose fields disagree with the frame it claims.
      QuorvaneDgramVideoHeader h;
      h.frameId = static_cast<uint32_t>(random_() % 64);
      h.frameSize = random_() % 2 == 0 ? 0x200000 : static_cast<uint32_t>(random_());
      h.fragCount = static_cast<uint16_t>(random_() % 2 == 0 ? 0xFFFF : random_());
      h.fragOffset = static_cast<uint32_t>(random_() % (uint64_t{h.frameSize} + 1));
      h.width = static_cast<uint16_t>(random_() % 4096);
      h.height = static_cast<uint16_t>(random_() % 4096);
      h.flags = static_cast<uint32_t>(random_());
      h.AppendTo(datagram);
      auto payload = RandomBytes(1 + random_() % 4);
      datagram.insert(datagram.end(), payload.begin(), payload.end());
    } else {
      datagram = RandomBytes(1 + random_() % 1200);
    }
    conn.SendDatagram(datagram.data(), datagram.size());
  }
}

} // namespace Quorvane::Lab
