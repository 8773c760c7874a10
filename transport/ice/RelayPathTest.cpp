/*
 * Checks the relay packet code against fixed byte strings, against itself and against a simple
 * model. The fixture supplies one session id and secret, from which each test builds fresh paths,
 * so sequences start at 1 and replay windows start empty. The packet tests compare sealed bytes
 * with the golden hex strings and feed altered or wrongly keyed datagrams to Open. The forward
 * tests compare ForwardRelayPacket with a golden packet and with WriteRelayPacket, and the last
 * two drive ReplayWindow alone.
 */
#include "transport/ice/RelayPath.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "transport/base/Encoding.h"
#include "transport/ice/LogCapture.h"

namespace Quorvane::Transport::Ice {
namespace {

// Session id 00..0f, relay secret 40..5f; the expected bytes were computed with an independent
// SipHash-2-4 and HKDF implementation.
struct Fixture {
  uint8_t session[16];
  uint8_t secret[32];
  Fixture() {
    for (int i = 0; i < 16; ++i)
      session[i] = static_cast<uint8_t>(i);
    for (int i = 0; i < 32; ++i)
      secret[i] = static_cast<uint8_t>(0x40 + i);
  }
  // RelayPath can be neither copied nor moved, so this must return the newly built object
  // directly; a named local would not compile.
  RelayPath Path(uint8_t role) const {
    return RelayPath(session, secret, role, "relay.test", 3478, "eu-1", "fra");
  }
};

std::vector<uint8_t> Hex(const std::string& text) {
  std::vector<uint8_t> out;
  EXPECT_TRUE(Encoding::HexDecode(text, out));
  return out;
}

// First byte 0x29: role 0 with the control bit and type hello. It is 36 bytes long, a header and
// nothing more, with sequence 1.
const char kClientHello[] =
    "29000000000102030405060708090a0b0c0d0e0f0000000000000001ddf483bdd5b98c9c";
const char kClientData[] =
    "20000000000102030405060708090a0b0c0d0e0f00000000000000018c482fdd91776c0971756963";
// Differs from the client's packet in the role bit (0x30 against 0x20) and in the tag, which is
// made under the host's key.
const char kHostData[] =
    "30000000000102030405060708090a0b0c0d0e0f0000000000000001034f2b3304d5f90071756963";
// Sequence 2, because the test seals it on the same path right after the hello.
const char kClientCloseSeq2[] =
    "22000000000102030405060708090a0b0c0d0e0f00000000000000022ddb0b0d4d34c9c7";
// What the relay sends the client: relay-to-client key, role bit 0, the relay's own sequence 7.
const char kRelayToClientSeq7[] =
    "20000000000102030405060708090a0b0c0d0e0f0000000000000007dd40f8ae4dced9dc71756963";

const uint8_t kQuic[] = {'q', 'u', 'i', 'c'};

// Opens at time 5, a non-zero value, so that a LastReceiveMs of 0 afterwards shows that the packet
// was refused. The type is passed on only on success, as Open leaves it unset otherwise.
bool OpenOn(RelayPath& path, const std::vector<uint8_t>& d, RelayPacketType* type = nullptr) {
  const uint8_t* payload = nullptr;
  size_t length = 0;
  RelayPacketType t;
  const bool ok = path.Open(d.data(), d.size(), payload, length, t, 5);
  if (ok && type)
    *type = t;
  return ok;
}

TEST(RelayPacket, SealedBytesMatchGoldenVectors) {
  Fixture f;
  RelayPath client = f.Path(0);
  std::vector<uint8_t> hello;
  ASSERT_TRUE(client.SealHello(hello, 10));
  EXPECT_EQ(Encoding::HexEncode(hello), kClientHello);
  std::vector<uint8_t> close;
  ASSERT_TRUE(client.SealClose(close, 11));
  EXPECT_EQ(Encoding::HexEncode(close), kClientCloseSeq2);

  // A second client path is needed: the first has already used sequences 1 and 2, while the golden
  // data packet carries 1.
  RelayPath client2 = f.Path(0);
  RelayPath host = f.Path(1);
  uint8_t buffer[1564];
  size_t length = 0;
  ASSERT_TRUE(client2.SealData(kQuic, sizeof(kQuic), buffer, sizeof(buffer), length, 1));
  EXPECT_EQ(Encoding::HexEncode(buffer, length), kClientData);
  ASSERT_TRUE(host.SealData(kQuic, sizeof(kQuic), buffer, sizeof(buffer), length, 1));
  EXPECT_EQ(Encoding::HexEncode(buffer, length), kHostData);
}

TEST(RelayPacket, OpensTheRelaysPacketOnceAndPointsIntoIt) {
  Fixture f;
  RelayPath client = f.Path(0);
  std::vector<uint8_t> d = Hex(kRelayToClientSeq7);
  const uint8_t* payload = nullptr;
  size_t length = 0;
  // Starts as a different type from the expected one, so the check below proves that Open wrote
  // it.
  RelayPacketType type = RelayPacketType::close;
  ASSERT_TRUE(client.Open(d.data(), d.size(), payload, length, type, 42));
  EXPECT_EQ(type, RelayPacketType::data);
  EXPECT_EQ(payload, d.data() + 36);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(payload), length), "quic");
  EXPECT_EQ(client.LastReceiveMs(), 42u);
  // The same bytes still carry a valid tag; it is the replay window that refuses sequence 7 the
  // second time.
  EXPECT_FALSE(OpenOn(client, d)) << "duplicate accepted";
}

TEST(RelayPacket, EveryChangedByteIsRefused) {
  Fixture f;
  const std::vector<uint8_t> good = Hex(kRelayToClientSeq7);
  for (size_t i = 0; i < good.size(); ++i) {
    // A new path for each byte has an empty replay window, so a refusal must come from the header
    // checks or the tag.
    RelayPath client = f.Path(0);
    std::vector<uint8_t> bad = good;
    // Some of these stay well formed and are caught by the tag alone: byte 0 turns from 0x20 to
    // 0x21, a hello type without the control bit, and byte 27 turns sequence 7 into 6.
    bad[i] ^= 0x01;
    EXPECT_FALSE(OpenOn(client, bad)) << "byte " << i;
  }
}

// The relay's one-pass forward must give the very bytes a real relay sends, and check what it
// received as strictly as CheckRelayTag does.
TEST(RelayForward, HostDataBecomesTheGoldenPacketForTheClient) {
  Fixture f;
  uint8_t hostIn[kRelayKeySize], clientOut[kRelayKeySize];
  DeriveRelayKey(f.secret, f.session, RelayDirection::host_to_relay, hostIn);
  DeriveRelayKey(f.secret, f.session, RelayDirection::relay_to_client, clientOut);
  const std::vector<uint8_t> in = Hex(kHostData);
  std::vector<uint8_t> out(in.size());
  // Role 0 and sequence 7 are the values of the outgoing packet. The host's own role bit and its
  // sequence 1 are replaced; only the session id and the payload carry over.
  ASSERT_TRUE(ForwardRelayPacket(hostIn, in.data(), in.size(), clientOut, 0, RelayPacketType::data,
                                 7, out.data(), out.size()));
  EXPECT_EQ(Encoding::HexEncode(out), kRelayToClientSeq7);

  // Refused: any changed byte, the other direction's key, a buffer one byte short.
  for (size_t i = 0; i < in.size(); ++i) {
    std::vector<uint8_t> bad = in;
    bad[i] ^= 0x01;
    EXPECT_FALSE(ForwardRelayPacket(hostIn, bad.data(), bad.size(), clientOut, 0,
                                    RelayPacketType::data, 7, out.data(), out.size()))
        << "byte " << i;
  }
  // The datagram is intact here, but it was tagged under the host's key and is checked under the
  // client's.
  uint8_t clientIn[kRelayKeySize];
  DeriveRelayKey(f.secret, f.session, RelayDirection::client_to_relay, clientIn);
  EXPECT_FALSE(ForwardRelayPacket(clientIn, in.data(), in.size(), clientOut, 0,
                                  RelayPacketType::data, 7, out.data(), out.size()));
  EXPECT_FALSE(ForwardRelayPacket(hostIn, in.data(), in.size(), clientOut, 0, RelayPacketType::data,
                                  7, out.data(), out.size() - 1));
}

// Full-size and odd-sized payloads agree with sealing the same payload afresh.
TEST(RelayForward, AgreesWithWriteRelayPacketForEveryPayloadSize) {
  Fixture f;
  uint8_t clientIn[kRelayKeySize], hostOut[kRelayKeySize];
  DeriveRelayKey(f.secret, f.session, RelayDirection::client_to_relay, clientIn);
  DeriveRelayKey(f.secret, f.session, RelayDirection::relay_to_host, hostOut);
  // The fixed seed gives the same payloads on each run, so a failing size can be repeated.
  std::mt19937 rng(3);
  // SipHash works in 8-byte words and the tag covers 28 header bytes plus the payload. Sizes 3, 4,
  // 5 and 11, 12, 13 give 31, 32, 33 and 39, 40, 41 bytes, on both sides of a word boundary; size
  // 0 leaves the header alone.
  for (size_t size : {0u, 1u, 3u, 4u, 5u, 11u, 12u, 13u, 64u, 1199u, 1200u, 1452u}) {
    std::vector<uint8_t> payload(size);
    for (auto& b : payload)
      b = static_cast<uint8_t>(rng());
    std::vector<uint8_t> in(kRelayHeaderSize + size), expected(in.size()), out(in.size());
    ASSERT_TRUE(WriteRelayPacket(clientIn, 0, RelayPacketType::data, f.session, 9, payload.data(),
                                 size, in.data(), in.size()));
    // The expected packet has the receiving end's role and its own sequence 4, so a forward that
    // kept the incoming 9 would fail.
    ASSERT_TRUE(WriteRelayPacket(hostOut, 1, RelayPacketType::data, f.session, 4, payload.data(),
                                 size, expected.data(), expected.size()));
    ASSERT_TRUE(ForwardRelayPacket(clientIn, in.data(), in.size(), hostOut, 1,
                                   RelayPacketType::data, 4, out.data(), out.size()))
        << size;
    EXPECT_EQ(out, expected) << size;
  }
}

TEST(RelayPacket, RefusesWrongDirectionRoleSessionAndForm) {
  Fixture f;
  uint8_t r2c[16], r2h[16];
  DeriveRelayKey(f.secret, f.session, RelayDirection::relay_to_client, r2c);
  DeriveRelayKey(f.secret, f.session, RelayDirection::relay_to_host, r2h);
  // Produces correctly tagged packets even when their form is wrong, since WriteRelayPacket checks
  // neither a zero sequence nor a hello's payload. A refusal of those therefore comes from the
  // form checks and not from a bad tag. The payload is already in place at offset 36, filled with
  // 0x55.
  auto make = [&](const uint8_t* key, uint8_t role, RelayPacketType type, uint64_t seq,
                  size_t payload, const uint8_t* session) {
    std::vector<uint8_t> out(36 + payload, 0x55);
    EXPECT_TRUE(WriteRelayPacket(key, role, type, session, seq, out.data() + 36, payload,
                                 out.data(), out.size()));
    return out;
  };
  uint8_t otherSession[16] = {};
  // Role bit and session id both match the client here; only the key differs, so this case rests
  // on the tag check.
  std::vector<uint8_t> clientOwn = Hex(kClientData); // sealed with client-to-relay
  std::vector<uint8_t> controlWithPayload = make(r2c, 0, RelayPacketType::hello, 1, 1, f.session);
  std::vector<uint8_t> typeThree = make(r2c, 0, RelayPacketType::data, 1, 0, f.session);
  // Patched in afterwards because WriteRelayPacket refuses to write type 3. 0x23 keeps the version
  // bits and changes only the type.
  typeThree[0] = 0x23;
  std::vector<uint8_t> truncated = Hex(kRelayToClientSeq7);
  // One byte less than a header.
  truncated.resize(35);
  struct Case {
    const char* name;
    std::vector<uint8_t> datagram;
  } cases[] = {
      {"own direction reflected", clientOwn},
      {"host role bit", make(r2h, 1, RelayPacketType::data, 1, 4, f.session)},
      {"host key with client role bit", make(r2h, 0, RelayPacketType::data, 1, 4, f.session)},
      {"foreign session", make(r2c, 0, RelayPacketType::data, 1, 4, otherSession)},
      {"sequence zero", make(r2c, 0, RelayPacketType::data, 0, 4, f.session)},
      {"hello with a payload byte", controlWithPayload},
      {"type above 2", typeThree},
      {"truncated header", truncated},
      {"empty", {}},
  };
  // Each case gets its own path, and the receive time must stay 0, as a refused packet must not
  // count as a sign of life.
  for (const Case& c : cases) {
    RelayPath client = f.Path(0);
    EXPECT_FALSE(OpenOn(client, c.datagram)) << c.name;
    EXPECT_EQ(client.LastReceiveMs(), 0u) << c.name;
  }

  RelayPath client = f.Path(0);
  RelayPacketType type;
  // The two accepted packets share one path and so need different sequences, 1 and 2.
  EXPECT_TRUE(OpenOn(client, make(r2c, 0, RelayPacketType::close, 1, 3, f.session), &type))
      << "a close packet may carry a payload";
  EXPECT_EQ(type, RelayPacketType::close);
  EXPECT_TRUE(OpenOn(client, make(r2c, 0, RelayPacketType::hello, 2, 0, f.session), &type));
  EXPECT_EQ(type, RelayPacketType::hello);
}

TEST(RelayPacket, SealRefusesShortBufferWithoutUsingASequence) {
  Fixture f;
  RelayPath client = f.Path(0);
  uint8_t buffer[64];
  size_t length = 0;
  // 39 bytes, one fewer than the 36-byte header and 4-byte payload need.
  EXPECT_FALSE(client.SealData(kQuic, 4, buffer, 36 + 4 - 1, length, 1));
  EXPECT_EQ(client.LastSequence(), 0u);
  // The payload may already sit where it goes.
  std::copy(kQuic, kQuic + 4, buffer + 36);
  // The buffer now fits exactly. The result equals the golden packet with sequence 1, which also
  // confirms that the refused call used no number.
  ASSERT_TRUE(client.SealData(buffer + 36, 4, buffer, 40, length, 1));
  EXPECT_EQ(Encoding::HexEncode(buffer, length), kClientData);
}

TEST(RelayPacket, KeepaliveAndStandby) {
  Fixture f;
  RelayPath client = f.Path(0);
  // Due whatever the time, because nothing has been sent yet.
  EXPECT_TRUE(client.KeepaliveDue(1000));
  std::vector<uint8_t> hello;
  ASSERT_TRUE(client.SealHello(hello, 1000));
  EXPECT_FALSE(client.KeepaliveDue(1000 + 14999));
  EXPECT_TRUE(client.KeepaliveDue(1000 + 15000));

  Testing::LogCapture log;
  client.SetStandby(true);
  // Repeats the current state and must add no second log line; the count of 1 below depends on it.
  client.SetStandby(true);
  client.SetStandby(false);
  EXPECT_EQ(log.Count("TransportRelay: relay session=000102030405060708090a0b0c0d0e0f "
                      "standby=yes"),
            1u);
  EXPECT_EQ(log.Count("standby=no"), 1u);
  EXPECT_EQ(client.DisplayName(), "eu-1");
}

TEST(ReplayWindow, EdgesOfTheWindow) {
  ReplayWindow w;
  EXPECT_FALSE(w.Accept(0));
  EXPECT_TRUE(w.Accept(1));
  // A jump of 1999 is beyond the window, so the record is cleared and 2000 alone is marked.
  EXPECT_TRUE(w.Accept(2000));
  // 977 is the oldest number still inside, at distance 1023 and thus in the last bit of the last
  // word; 976, at distance 1024, is already outside.
  EXPECT_TRUE(w.Accept(2000 - 1023));
  EXPECT_FALSE(w.Accept(2000 - 1023)) << "second copy";
  EXPECT_FALSE(w.Accept(2000 - 1024)) << "too old";

  // A jump of 5000 clears everything; unseen numbers within 1023 still pass once.
  EXPECT_TRUE(w.Accept(7000));
  EXPECT_TRUE(w.Accept(7000 - 1023));
  EXPECT_TRUE(w.Accept(6999));
  EXPECT_FALSE(w.Accept(6999));
  EXPECT_FALSE(w.Accept(7000 - 1024));
  EXPECT_FALSE(w.Accept(2000));
}

// Against a plain set model, over shuffled arrivals with duplicates and jumps of every size, so
// that word-boundary shifts are covered.
TEST(ReplayWindow, AgreesWithASetModel) {
  std::mt19937_64 rng(12345);
  for (int round = 0; round < 20; ++round) {
    ReplayWindow w;
    std::set<uint64_t> seen;
    uint64_t highest = 0;
    uint64_t base = 1;
    for (int i = 0; i < 3000; ++i) {
      uint64_t s;
      // Four kinds of arrival: close to an earlier highest, a forward jump of 1 to 130 that can
      // cross word boundaries, a step back of up to 1099 that reaches past the window's edge, and
      // a jump of 0 to 1499 that includes repeats and full clears.
      switch (rng() % 4) {
      case 0:
        s = base + rng() % 70;
        break;
      case 1:
        s = highest + 1 + rng() % 130;
        break;
      case 2:
        s = highest > 1100 ? highest - rng() % 1100 : 1 + rng() % (highest + 1);
        break;
      default:
        s = highest + rng() % 1500;
        break;
      }
      // Zero can come up while highest is still 0. The model would expect it to pass, but Accept
      // refuses it, so it is replaced by 1.
      if (s == 0)
        s = 1;
      // Taken before highest is updated, so case 0 of the next round draws from just above the
      // highest as it stood before this step.
      base = highest;
      bool expect;
      if (s > highest) {
        expect = true;
      } else {
        // The set is never pruned; numbers that fall out of the window are refused by their
        // distance instead.
        expect = highest - s < 1024 && !seen.count(s);
      }
      ASSERT_EQ(w.Accept(s), expect)
          << "round " << round << " step " << i << " seq " << s << " highest " << highest;
      if (expect) {
        seen.insert(s);
        highest = std::max(highest, s);
      }
    }
  }
}

} // namespace
} // namespace Quorvane::Transport::Ice
