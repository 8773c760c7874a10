/*
 * Learns from a STUN server which address this end's socket appears under and turns it into a
 * candidate. On the blocking path GatherReflexive goes through StunLookup, which resolves the
 * host, to StunQuery, which sends and waits. On the other path CandidateGatherer::Start sends one
 * request per address family and keeps its transaction id, and the owner passes received datagrams
 * to OnDatagram until the answers are in. Both paths share the request builder and the response
 * parser, and the transaction id is what ties a response to its request.
 */
#include "transport/ice/Stun.h"

#include <cstring>
#include <netinet/in.h>

#include "transport/base/Clock.h"
#include "transport/base/Log.h"
#include "transport/crypto/Crypto.h"
#include "wireformat/ByteOrder.h"

namespace Quorvane::Transport::Ice {
namespace {

constexpr const char* kTag = "TransportRace";

// STUN is big-endian throughout.
using WireFormat::LoadBe16;
using WireFormat::LoadBe32;

// One MAPPED-ADDRESS or XOR-MAPPED-ADDRESS value; false for a family or size it cannot use.
bool DecodeMapped(const uint8_t* value, size_t length, bool xored, const uint8_t* header,
                  Net::Address& out) {
  // Eight bytes cover a reserved byte, the family, the port and an IPv4 address; the IPv6 form
  // needs 20 and is checked again below.
  if (length < 8)
    return false;
  const uint8_t family = value[1];
  uint16_t port = LoadBe16(value + 2);
  // The port is masked with the upper half of the cookie, 0x2112: 0x2C84 on the wire becomes
  // 0x0D96, port 3478.
  if (xored)
    port ^= static_cast<uint16_t>(kStunMagicCookie >> 16);
  if (family == 1) {
    sockaddr_in sin{};
    sin.sin_family = AF_INET;
    sin.sin_port = htons(port);
    // Header bytes 4 to 7 hold the cookie in network order, as does the value, so the bytes are
    // combined without swapping: 0xE1 ^ 0x21 gives 0xC0, the 192 of 192.0.2.1.
    uint8_t* a = reinterpret_cast<uint8_t*>(&sin.sin_addr);
    for (int i = 0; i < 4; ++i)
      a[i] = value[4 + i] ^ (xored ? header[4 + i] : 0);
    out = Net::Address::FromSockaddr(reinterpret_cast<const sockaddr*>(&sin), sizeof(sin));
    return true;
  }
  if (family == 2) {
    if (length < 20)
      return false;
    sockaddr_in6 sin6{};
    sin6.sin6_family = AF_INET6;
    sin6.sin6_port = htons(port);
    uint8_t* a = sin6.sin6_addr.s6_addr;
    // The mask is the cookie followed by the transaction id: header bytes 4-19.
    for (int i = 0; i < 16; ++i)
      a[i] = value[4 + i] ^ (xored ? header[4 + i] : 0);
    out = Net::Address::FromSockaddr(reinterpret_cast<const sockaddr*>(&sin6), sizeof(sin6));
    return true;
  }
  return false;
}

StunResult Fail(ErrorCode code, const char* detail) {
  StunResult r;
  r.code = code;
  r.detail = detail;
  return r;
}

} // namespace

Candidate ReflexiveCandidate(const Net::Address& address) {
  Candidate c;
  c.kind = CandidateKind::reflexive;
  c.ip = address.IpText();
  c.port = address.Port();
  c.prio = 100;
  return c;
}

// The header is written only once the random id is in hand, so a false return leaves out
// untouched. The length field is zero because no attributes follow.
bool BuildStunBindingRequest(uint8_t out[kStunHeaderSize], uint8_t txid[kStunTxidSize]) {
  if (!Crypto::RandomBytes(txid, kStunTxidSize))
    return false;
  out[0] = 0x00;
  out[1] = 0x01;
  out[2] = out[3] = 0;
  out[4] = 0x21;
  out[5] = 0x12;
  out[6] = 0xA4;
  out[7] = 0x42;
  std::memcpy(out + 8, txid, kStunTxidSize);
  return true;
}

bool ParseStunBindingResponse(const uint8_t* datagram, size_t length,
                              const uint8_t txid[kStunTxidSize], Net::Address& out) {
  // Covers the fixed header reads below, which all stay within the first 20 bytes. out is written
  // only when a usable address is found.
  if (datagram == nullptr || length < kStunHeaderSize)
    return false;
  if (LoadBe16(datagram) != 0x0101)
    return false;
  if (LoadBe32(datagram + 4) != kStunMagicCookie)
    return false;
  if (std::memcmp(datagram + 8, txid, kStunTxidSize) != 0)
    return false;
  // Fewer than four bytes cannot hold even one attribute header. A datagram may be longer than the
  // message it declares; the surplus is ignored.
  const size_t messageLength = LoadBe16(datagram + 2);
  if (messageLength <= 3 || length < kStunHeaderSize + messageLength)
    return false;
  const size_t end = kStunHeaderSize + messageLength;
  size_t offset = kStunHeaderSize;
  while (offset + 4 <= end) {
    const uint16_t type = LoadBe16(datagram + offset);
    const size_t valueLength = LoadBe16(datagram + offset + 2);
    const size_t valueOffset = offset + 4;
    // The loop condition ensures valueOffset <= end, so this subtraction cannot wrap. An attribute
    // that overruns the message ends the whole parse instead of being skipped.
    if (valueLength > end - valueOffset)
      return false;
    if (type == 0x0020 || type == 0x0001) {
      Net::Address a;
      // The first usable address wins, masked or plain. One with an unknown family or too few
      // bytes is passed over and the scan goes on.
      if (DecodeMapped(datagram + valueOffset, valueLength, type == 0x0020, datagram, a)) {
        out = a;
        return true;
      }
    }
    // Values are padded to a multiple of four: a length of 11 advances by 12. Padding after the
    // last value may carry offset past end, which simply ends the loop.
    offset = valueOffset + ((valueLength + 3) & ~size_t{3});
  }
  return false;
}

StunResult StunQuery(const Net::DatagramSocket& socket, const Net::Address& server,
                     uint32_t timeoutMs, int retries, const Clock& clock) {
  if (!socket.IsOpen())
    return Fail(ErrorCode::invalid_arg, "media socket not open");
  if (server.Empty())
    return Fail(ErrorCode::invalid_arg, "stun server address invalid");
  uint8_t request[kStunHeaderSize];
  uint8_t txid[kStunTxidSize];
  if (!BuildStunBindingRequest(request, txid))
    return Fail(ErrorCode::internal, "no entropy for stun transaction id");
  uint8_t buffer[1500];
  for (int attempt = 0; attempt <= retries; ++attempt) {
    // Restarted for each try, so every try has its own full deadline. The round trip is counted
    // from the latest send, even if an earlier request is the one answered, as they share an id.
    const uint64_t t0 = clock.NowMs();
    if (!socket.SendTo(request, sizeof(request), server))
      return Fail(ErrorCode::network, "stun sendto failed");
    for (;;) {
      const uint64_t now = clock.NowMs();
      // Must come before the receive: it keeps the remaining wait above zero and the subtraction
      // from wrapping. After 110 of 150 ms the wait is 40.
      if (now - t0 >= timeoutMs)
        break;
      Net::Address from;
      const ptrdiff_t n =
          socket.RecvFrom(buffer, sizeof(buffer), from, static_cast<int>(timeoutMs - (now - t0)));
      if (n < 0)
        return Fail(ErrorCode::network, "stun recvfrom failed");
      if (n == 0)
        continue;
      Net::Address mapped;
      // A datagram that is not the awaited answer is discarded and does not extend the deadline.
      if (!ParseStunBindingResponse(buffer, static_cast<size_t>(n), txid, mapped))
        continue;
      StunResult r;
      r.ok = true;
      r.reflexive = mapped;
      r.rttMs = static_cast<uint32_t>(clock.NowMs() - t0);
      Log::Write(kTag, "stun reflexive=%s rtt=%ums socket_port=%u", mapped.ToString().c_str(),
                 r.rttMs, static_cast<unsigned>(socket.LocalPort()));
      return r;
    }
  }
  return Fail(ErrorCode::timeout, "no stun binding response");
}

StunResult StunLookup(const Net::DatagramSocket& socket, const std::string& host, uint16_t port,
                      uint32_t timeoutMs, int retries, const Clock& clock) {
  Net::Address server;
  if (!server.Resolve(host, port, false)) {
    StunResult r;
    r.code = ErrorCode::network;
    r.detail = "cannot resolve stun host " + host;
    return r;
  }
  return StunQuery(socket, server, timeoutMs, retries, clock);
}

GatherResult GatherReflexive(const GatherConfig& config, const Net::DatagramSocket& socket,
                             const Clock& clock) {
  GatherResult result;
  if (config.stunHost.empty()) {
    Log::Write(kTag, "gather stun=absent reflexive=skipped");
    return result;
  }
  // One retry, so an unanswered gather waits for two full timeouts, 1000 ms with the default of
  // 500, besides the time to resolve the host.
  StunResult r = StunLookup(socket, config.stunHost, config.stunPort, config.timeoutMs, 1, clock);
  if (!r.ok) {
    Log::Write(kTag, "gather reflexive=none reason=%s detail=%s", ErrorCodeName(r.code),
               r.detail.c_str());
    return result;
  }
  result.hasReflexive = true;
  result.rttMs = r.rttMs;
  result.candidates.push_back(ReflexiveCandidate(r.reflexive));
  Log::Write(kTag, "gather reflexive=%s:%u rtt=%ums", r.reflexive.IpText().c_str(),
             static_cast<unsigned>(r.reflexive.Port()), r.rttMs);
  return result;
}

bool CandidateGatherer::SendFamily(const Net::DatagramSocket& socket, bool v6) {
  const int family = v6 ? 6 : 4;
  bool& pending = v6 ? v6Pending_ : v4Pending_;
  uint8_t* txid = v6 ? txidV6_ : txidV4_;
  // Cleared first, so a failure at any later step leaves the family not pending; it is set again
  // only after the request has been sent.
  pending = false;
  Net::Address server;
  if (!server.Resolve(config_.stunHost, config_.stunPort, v6)) {
    Log::Write(kTag, "gather reflexive=none family=%d reason=stun_unresolvable host=%s", family,
               config_.stunHost.c_str());
    return false;
  }
  uint8_t request[kStunHeaderSize];
  if (!BuildStunBindingRequest(request, txid))
    return false;
  if (!socket.SendTo(request, sizeof(request), server)) {
    Log::Write(kTag, "gather reflexive=none family=%d reason=sendto_failed server=%s", family,
               server.ToString().c_str());
    return false;
  }
  pending = true;
  return true;
}

bool CandidateGatherer::Start(const Net::DatagramSocket& socket) {
  if (config_.stunHost.empty() || !socket.IsOpen())
    return false;
  // The results are ignored because one family may fail while the other succeeds; the pending
  // flags decide the return value.
  SendFamily(socket, false);
  if (socket.IsV6())
    SendFamily(socket, true);
  return v4Pending_ || v6Pending_;
}

bool CandidateGatherer::OnDatagram(const uint8_t* datagram, size_t length, Candidate& out) {
  Net::Address mapped;
  // Clearing the flag on a match makes a repeated answer return false, like any unrelated
  // datagram, with out left as it was.
  if (v4Pending_ && ParseStunBindingResponse(datagram, length, txidV4_, mapped)) {
    v4Pending_ = false;
  } else if (v6Pending_ && ParseStunBindingResponse(datagram, length, txidV6_, mapped)) {
    v6Pending_ = false;
  } else {
    return false;
  }
  out = ReflexiveCandidate(mapped);
  Log::Write(kTag, "gather reflexive=%s", mapped.ToString().c_str());
  return true;
}

} // namespace Quorvane::Transport::Ice
