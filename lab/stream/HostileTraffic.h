#pragma once

// A lab machine that misbehaves on purpose, so the client can be run against everything a broken
// or hostile machine may do: it must neither crash nor grow without bound.
//   keyframes  a flood of large key frames, as fast as the connection takes them;
//   malformed  messages of every type (and of no type) with bodies too short, too long, lying
//              length fields and oversized bodies, between the machine's real messages but
//              none of its pictures, in any session: a real key frame ahead of the noise that
//              ends a session is shown whenever the client decodes it before the machine's next
//              turn, and whether a connect to the machine fails would hang on the client's load;
//   random     random bytes on the stream and as datagrams (some shaped like video fragments),
//              between the machine's real video;
//   stall      the machine stops reading what the client sends two seconds into a session;
//   drops      the machine drops every session three seconds after it starts;
//   damaged    some of the machine's own pictures are damaged on purpose (FrameDamage).
// The bytes come from a seeded generator, so a run can be repeated.
//
// Threads: serviced by the control session's I/O thread only.

#include <cstdint>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <vector>

namespace Quorvane::Transport {
class QuicConnection;
}

namespace Quorvane::Lab {

enum class HostileKind : uint8_t { none, keyframes, malformed, random, stall, drops, damaged };

std::optional<HostileKind> HostileKindFromName(std::string_view name);
// "keyframes|malformed|random|stall|drops|damaged", for a usage line.
const char* HostileKindChoices();

class HostileTraffic {
public:
  // keyFrame: one real key frame of the machine's stream (the flood repeats it).
  HostileTraffic(HostileKind kind, std::vector<uint8_t> keyFrame, uint16_t width, uint16_t height,
                 uint64_t seed);

  struct Turn {
    bool ownVideo = true;     // the machine still sends its own video this turn
    bool stopReading = false; // the machine no longer reads
    bool dropSession = false; // the machine closes the session now
  };
  // One service turn of the control session, `sinceStartMs` after its hello.
  Turn Service(Transport::QuicConnection& conn, uint64_t sinceStartMs);

private:
  void FloodKeyFrames(Transport::QuicConnection& conn);
  void SendMalformed(Transport::QuicConnection& conn, uint64_t sinceStartMs);
  void SendRandom(Transport::QuicConnection& conn);
  void SendMessage(Transport::QuicConnection& conn, uint8_t type, const std::vector<uint8_t>& body);
  void SendDatagrams(Transport::QuicConnection& conn, int count);
  std::vector<uint8_t> RandomBytes(size_t n);
  size_t RandomLength();

  const HostileKind kind_;
  const std::vector<uint8_t> keyFrame_;
  const uint16_t width_;
  const uint16_t height_;
  std::mt19937_64 random_;
  uint32_t nextFrameId_ = 1;
  uint64_t lastOversizedMs_ = 0;
};

} // namespace Quorvane::Lab
