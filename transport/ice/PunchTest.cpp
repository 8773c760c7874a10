/*
 * Checks token derivation, packet classification and the puncher's state changes. The fixture
 * binds two loopback sockets and derives keys for both roles, so a test can play the peer by
 * building packets with peerKeys_ and count what the puncher sent with Drain. Most timing is
 * passed to Tick as plain numbers; the last puncher test runs two ends against the steady clock.
 */
#include "transport/ice/Punch.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "transport/base/Clock.h"
#include "transport/base/Encoding.h"
#include "transport/ice/LogCapture.h"

namespace Quorvane::Transport::Ice {
namespace {

using Net::Address;
using Net::UdpSocket;

// Session id 00..0f and binding key 80..9f; tokens computed with an independent HKDF/HMAC.
struct Binding {
  uint8_t session[16];
  uint8_t key[32];
  Binding() {
    for (int i = 0; i < 16; ++i)
      session[i] = static_cast<uint8_t>(i);
    for (int i = 0; i < 32; ++i)
      key[i] = static_cast<uint8_t>(0x80 + i);
  }
};

std::string Hex16(const uint8_t* p) {
  return Encoding::HexEncode(p, 16);
}

TEST(PunchKeys, TokensMatchGoldenValuesAndMirrorThePeer) {
  Binding b;
  PunchKeys client, host;
  // Before Derive the keys are not valid, so even a known kind yields null.
  EXPECT_EQ(client.OwnToken(kPunchProbe), nullptr);
  client.Derive(b.session, b.key, 0);
  host.Derive(b.session, b.key, 1);
  EXPECT_EQ(Hex16(client.ownProbeToken), "63e8dc4a4af9ddf6e058a1585e648baa");
  EXPECT_EQ(Hex16(client.ownAnswerToken), "9cd45a5ebe23276c09658d4be8f5e54f");
  EXPECT_EQ(Hex16(client.peerProbeToken), "fc44cb5b154bfd102fc096430047ad71");
  EXPECT_EQ(Hex16(client.peerAnswerToken), "9d4f2b4d99c82afa889442b49e4c3945");
  // What one end sends must be what the other expects, so own and peer swap places between the
  // roles.
  EXPECT_EQ(Hex16(host.ownProbeToken), Hex16(client.peerProbeToken));
  EXPECT_EQ(Hex16(host.peerAnswerToken), Hex16(client.ownAnswerToken));

  EXPECT_TRUE(client.CheckPeerToken(kPunchProbe, host.OwnToken(kPunchProbe)));
  EXPECT_TRUE(client.CheckPeerToken(kPunchAnswer, host.OwnToken(kPunchAnswer)));
  // The kind is part of the MAC, so a genuine answer token fails as a probe.
  EXPECT_FALSE(client.CheckPeerToken(kPunchProbe, host.OwnToken(kPunchAnswer)));
  // The role is part of it too, so an end does not accept its own token.
  EXPECT_FALSE(client.CheckPeerToken(kPunchProbe, client.OwnToken(kPunchProbe)));
  EXPECT_FALSE(client.CheckPeerToken(3, host.OwnToken(kPunchProbe)));
  EXPECT_FALSE(client.CheckPeerToken(kPunchProbe, nullptr));
  EXPECT_EQ(client.OwnToken(3), nullptr);
}

TEST(PunchPacket, Classification) {
  // The 0xEE filler is no real token; parsing looks only at length, kind and the second byte.
  std::vector<uint8_t> token(18, 0xEE);
  token[0] = 2;
  token[1] = 1;
  struct Case {
    std::vector<uint8_t> d;
    bool token, punch;
  } cases[] = {
      {{1}, false, true},
      {{2}, false, true},
      {{3}, false, false},
      {{1, 1}, false, false},
      {token, true, true},
      {[&] {
         auto t = token;
         t[1] = 2;
         return t;
       }(),
       false, false},
      {[&] {
         auto t = token;
         t[0] = 0;
         return t;
       }(),
       false, false},
      {[&] {
         auto t = token;
         t.push_back(0);
         return t;
       }(),
       false, false},
      {{}, false, false},
  };
  // The cases cover both one-byte kinds, an unknown kind, a wrong length of 2, a wrong second
  // byte, kind 0, 19 bytes and an empty datagram.
  for (const Case& c : cases) {
    uint8_t kind = 0;
    const uint8_t* t = nullptr;
    EXPECT_EQ(ParsePunchToken(c.d.data(), c.d.size(), kind, t), c.token) << c.d.size();
    EXPECT_EQ(IsPunchPacket(c.d.data(), c.d.size()), c.punch) << c.d.size();
    if (c.token) {
      EXPECT_EQ(kind, 2);
      // The token is a view into the datagram, just past the two header bytes.
      EXPECT_EQ(t, c.d.data() + 2);
    }
  }
}

// A puncher on a loopback socket aimed at a receiver that records what arrives.
class PuncherTest : public ::testing::Test {
protected:
  void SetUp() override {
    Address lo;
    // Port 0 lets the system choose free ports, so the real addresses can be read only after both
    // binds.
    lo.Parse("127.0.0.1", 0);
    ASSERT_TRUE(socket_.Open(false).IsOk());
    ASSERT_TRUE(socket_.BindTo(lo).IsOk());
    ASSERT_TRUE(peerSocket_.Open(false).IsOk());
    ASSERT_TRUE(peerSocket_.BindTo(lo).IsOk());
    peer_.Parse("127.0.0.1", peerSocket_.LocalPort());
    self_.Parse("127.0.0.1", socket_.LocalPort());
    Binding b;
    // Opposite roles make keys_ and peerKeys_ mirror each other.
    keys_.Derive(b.session, b.key, 0);
    peerKeys_.Derive(b.session, b.key, 1);
  }
  // Sizes of the datagrams that reached the peer.
  std::vector<size_t> Drain() {
    std::vector<size_t> sizes;
    uint8_t buffer[64];
    Address from;
    for (;;) {
      // Reading stops at the first receive that yields nothing, so each call also empties the
      // socket for the next check.
      ptrdiff_t n = peerSocket_.RecvFrom(buffer, sizeof(buffer), from, 50);
      if (n <= 0)
        break;
      sizes.push_back(static_cast<size_t>(n));
    }
    return sizes;
  }
  std::vector<uint8_t> TokenPacket(uint8_t kind, const uint8_t* token) {
    std::vector<uint8_t> p(18);
    BuildPunchToken(kind, token, p.data());
    return p;
  }

  UdpSocket socket_, peerSocket_;
  Address peer_, self_;
  PunchKeys keys_, peerKeys_;
};

TEST_F(PuncherTest, ProbesArePacedAt50ms) {
  Puncher p(&socket_, peer_, &keys_);
  // The ticks at 1010 and 1049 come 10 and 49 ms after the first probe and send nothing; 1050 is
  // exactly 50 ms later and sends the second.
  for (uint64_t t : {1000, 1010, 1049, 1050})
    p.Tick(t);
  EXPECT_EQ(p.ProbeCount(), 2u);
  EXPECT_EQ(p.State(), PunchState::probing);
  // Each probe is two datagrams, the one-byte form followed by the 18-byte token form, yet counts
  // once in ProbeCount.
  EXPECT_EQ(Drain(), (std::vector<size_t>{1, 18, 1, 18}));

  Puncher legacy(&socket_, peer_, nullptr);
  legacy.Tick(5);
  EXPECT_EQ(Drain(), (std::vector<size_t>{1}));
}

TEST_F(PuncherTest, PacketsMoveTheState) {
  Testing::LogCapture log;
  Puncher p(&socket_, peer_, &keys_);
  const uint8_t legacyProbe[] = {1};
  const uint8_t legacyAnswer[] = {2};
  Address stranger;
  // Same host but another port: the whole address has to match the peer.
  stranger.Parse("127.0.0.1", 9);

  EXPECT_FALSE(p.OnPacket(stranger, legacyProbe, 1)) << "not from the peer";
  const uint8_t notPunch[] = {0x40, 0};
  EXPECT_FALSE(p.OnPacket(peer_, notPunch, 2));
  // The own probe reflected back is consumed without effect.
  auto reflected = TokenPacket(kPunchProbe, keys_.OwnToken(kPunchProbe));
  EXPECT_TRUE(p.OnPacket(peer_, reflected.data(), reflected.size()));
  EXPECT_EQ(p.State(), PunchState::idle);
  // An answer here would show that the failed token check came too late.
  EXPECT_TRUE(Drain().empty());

  auto probe = TokenPacket(kPunchProbe, peerKeys_.OwnToken(kPunchProbe));
  // The puncher is still idle, as Tick was never called; a valid probe alone moves it to
  // peer_seen.
  EXPECT_TRUE(p.OnPacket(peer_, probe.data(), probe.size()));
  EXPECT_EQ(p.State(), PunchState::peer_seen);
  EXPECT_TRUE(p.IsPunched());
  EXPECT_EQ(Drain(), (std::vector<size_t>{1, 18})) << "answered in both forms";
  EXPECT_EQ(log.Count("holepunch remote=" + peer_.ToString() + " state=peer-seen auth=token"), 1u);

  EXPECT_TRUE(p.OnPacket(peer_, legacyAnswer, 1));
  EXPECT_EQ(p.State(), PunchState::punched);
  // The one counted send is the answer to the probe above.
  EXPECT_EQ(log.Count("state=punched probes=1 auth=legacy"), 1u);
  EXPECT_TRUE(p.OnPacket(peer_, legacyProbe, 1));
  EXPECT_EQ(p.State(), PunchState::punched) << "a probe while punched only gets an answer";
  EXPECT_EQ(Drain(), (std::vector<size_t>{1, 18}));

  // Without keys a token packet is consumed but does nothing.
  Puncher legacyOnly(&socket_, peer_, nullptr);
  // True only says the packet was a punch packet from the peer, not that its token was accepted.
  EXPECT_TRUE(legacyOnly.OnPacket(peer_, probe.data(), probe.size()));
  EXPECT_EQ(legacyOnly.State(), PunchState::idle);
}

TEST_F(PuncherTest, WindowEnd) {
  Testing::LogCapture log;
  Puncher p(&socket_, peer_, &keys_);
  p.SetWindowEnd(1100);
  p.Tick(1000);
  // 100 ms after the first probe, this tick sends a second one before it finds the window over,
  // hence probes=2 and window=100ms.
  p.Tick(1100);
  EXPECT_EQ(p.State(), PunchState::exhausted);
  EXPECT_EQ(
      log.Count("holepunch remote=" + peer_.ToString() + " state=exhausted probes=2 window=100ms"),
      1u);
  p.Tick(1200);
  EXPECT_EQ(p.ProbeCount(), 2u) << "no probes once exhausted";
  const uint8_t answer[] = {2};
  // Exhausted stops the probing only; a late answer still completes the punch.
  EXPECT_TRUE(p.OnPacket(peer_, answer, 1));
  EXPECT_EQ(p.State(), PunchState::punched);

  UdpSocket closed; // every send fails
  Puncher idle(&closed, peer_, &keys_);
  idle.SetWindowEnd(10);
  idle.Tick(5);
  // The second tick is past the window and 55 ms after the first, so it tries to send again. With
  // no successful send the state never reached probing, and exhausted is entered only from there.
  idle.Tick(60);
  EXPECT_EQ(idle.State(), PunchState::idle);
  EXPECT_EQ(idle.ProbeCount(), 0u);
}

// Two ends on loopback punch each other with real time and real datagrams.
TEST_F(PuncherTest, TwoSocketsPunchEachOther) {
  Puncher a(&socket_, peer_, &keys_);
  // The second puncher swaps socket, target and keys, so each end aims at the other's bound port.
  Puncher b(&peerSocket_, self_, &peerKeys_);
  // The deadline bounds the loop if a punch fails; the expectations after it then report the
  // state.
  const uint64_t deadline = SteadyNowMs() + 5000;
  uint8_t buffer[64];
  while (!(a.State() == PunchState::punched && b.State() == PunchState::punched) &&
         SteadyNowMs() < deadline) {
    a.Tick(SteadyNowMs());
    b.Tick(SteadyNowMs());
    for (auto [sock, puncher] : {std::pair{&socket_, &a}, std::pair{&peerSocket_, &b}}) {
      Address from;
      ptrdiff_t n;
      // Drains the socket before the next tick, and every datagram must be consumed, since only
      // punch packets from the other end are expected here.
      while ((n = sock->RecvFrom(buffer, sizeof(buffer), from, 5)) > 0)
        EXPECT_TRUE(puncher->OnPacket(from, buffer, static_cast<size_t>(n)));
    }
  }
  EXPECT_EQ(a.State(), PunchState::punched);
  EXPECT_EQ(b.State(), PunchState::punched);
}

TEST(PunchStateName, Names) {
  EXPECT_STREQ(PunchStateName(PunchState::peer_seen), "peer-seen");
  EXPECT_STREQ(PunchStateName(4), "exhausted");
  EXPECT_STREQ(PunchStateName(0), "idle");
  // Numbers outside the enum fall back to idle as well.
  EXPECT_STREQ(PunchStateName(9), "idle");
}

} // namespace
} // namespace Quorvane::Transport::Ice
