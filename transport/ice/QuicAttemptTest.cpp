/*
 * Checks relay framing on its own first, then whole QUIC attempts over loopback sockets. The
 * framing tests forge relay packets with FromRelay and compare what RelayPathWrapper makes of
 * them. The attempt tests share a fixture that holds one client race. Its Turn plays the race loop
 * for one attempt by feeding datagrams to the connection, firing its timer, ticking the attempt
 * and flushing, and Until repeats such turns until a condition holds or time runs out. An attempt
 * that belongs to the fixture moves only while a test is turning it, so every wait for progress
 * has to go through these helpers.
 */
#include "transport/ice/QuicAttempt.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "lab/host/LabHost.h"
#include "lab/pki/LabPki.h"
#include "lab/relay/RelayServer.h"
#include "transport/base/Clock.h"
#include "transport/net/UdpSocket.h"
#include "transport/net/WakePipe.h"

namespace Quorvane::Transport::Ice {
namespace {

using Net::Address;

// Shared by the relay paths, the forged packets and the bindings, so a mismatch in a test comes
// from a key, a tag or a sequence number and not from the session.
const uint8_t kSessionId[16] = {0x51, 0x52, 0x53, 0x54, 0x55, 0x56, 0x57, 0x58,
                                0x59, 0x5a, 0x5b, 0x5c, 0x5d, 0x5e, 0x5f, 0x60};

// Gives a recognisable run of bytes: a first value of 0x10 over 32 bytes yields 0x10 to 0x2f. The
// cast wraps past 0xff.
void Fill(uint8_t* out, size_t n, uint8_t first) {
  for (size_t i = 0; i < n; ++i)
    out[i] = static_cast<uint8_t>(first + i);
}

// A packet as the relay would send it to the client, under the relay-to-client key.
std::vector<uint8_t> FromRelay(const uint8_t secret[32], RelayPacketType type, uint64_t sequence,
                               const std::string& payload, bool badTag = false) {
  // The key depends on the direction, so a packet built here checks only as relay-to-client
  // traffic; the client's own packets need the client_to_relay key.
  uint8_t key[kRelayKeySize];
  DeriveRelayKey(secret, kSessionId, RelayDirection::relay_to_client, key);
  std::vector<uint8_t> out(kRelayHeaderSize + payload.size());
  // EXPECT and not ASSERT, because a fatal gtest assertion can only be used in a function that
  // returns void.
  EXPECT_TRUE(WriteRelayPacket(key, 0, type, kSessionId, sequence,
                               reinterpret_cast<const uint8_t*>(payload.data()), payload.size(),
                               out.data(), out.size()));
  // Done after the tag is written, so the tag no longer fits the bytes. For the payload "forged"
  // the last byte goes from 0x64 to 0x65 while the header stays well formed.
  if (badTag)
    out.back() ^= 0x01;
  return out;
}

// Seals in one direction and opens in the other on a single path. The cases share that path and
// its memory of sequence numbers, so their order matters.
TEST(RelayPathWrapper, SealsDataAndSortsWhatTheRelaySends) {
  uint8_t secret[32];
  Fill(secret, sizeof(secret), 0x10);
  RelayPath path(kSessionId, secret, 0, "127.0.0.1", 3479, "r", "");
  RelayPathWrapper wrapper(path);

  // Seal: one data packet the relay accepts from the client, carrying the QUIC packet unchanged.
  const uint8_t quic[] = {0xc3, 1, 2, 3, 4, 5};
  // kFramedMax leaves room for the relay header on top of a full QUIC packet.
  uint8_t out[QuicConnection::kFramedMax];
  const size_t n = wrapper.Seal(quic, sizeof(quic), out, sizeof(out), 10);
  ASSERT_EQ(n, kRelayHeaderSize + sizeof(quic));
  RelayHeader header;
  ASSERT_TRUE(ParseRelayHeader(out, n, header));
  EXPECT_EQ(header.type, RelayPacketType::data);
  EXPECT_FALSE(header.control);
  uint8_t clientKey[kRelayKeySize];
  DeriveRelayKey(secret, kSessionId, RelayDirection::client_to_relay, clientKey);
  // Checked with a key derived afresh from the secret, so the path's own key is tested and not
  // merely compared with itself.
  EXPECT_TRUE(CheckRelayTag(clientKey, out, n));
  EXPECT_EQ(0, std::memcmp(out + kRelayHeaderSize, quic, sizeof(quic)));
  // The capacity holds the header and 2 of the 6 payload bytes. Seal must report 0 and not write a
  // cut packet.
  EXPECT_EQ(wrapper.Seal(quic, sizeof(quic), out, kRelayHeaderSize + 2, 10), 0u);

  using Opened = QuicPathWrapper::Opened;
  struct Case {
    const char* name;
    std::vector<uint8_t> datagram;
    Opened expect;
    std::string payload;
  };
  // Kept in a variable because it is used three times: opened once as fresh data, again byte for
  // byte as a replay, and cut to 20 bytes as the truncated case.
  const std::vector<uint8_t> first = FromRelay(secret, RelayPacketType::data, 1, "quic bytes");
  // Apart from the replay and the truncated copy, each packet has a sequence number of its own.
  // The bad tag case uses the unused number 5, so its refusal can't be put down to a replay.
  const Case cases[] = {
      {"data", first, Opened::data, "quic bytes"},
      {"replayed data", first, Opened::rejected, ""},
      {"empty data is a keep-alive", FromRelay(secret, RelayPacketType::data, 2, ""),
       Opened::control, ""},
      {"hello answer", FromRelay(secret, RelayPacketType::hello, 3, ""), Opened::control, ""},
      {"close", FromRelay(secret, RelayPacketType::close, 4, ""), Opened::control, ""},
      {"bad tag", FromRelay(secret, RelayPacketType::data, 5, "forged", true), Opened::rejected,
       ""},
      {"truncated", std::vector<uint8_t>(first.begin(), first.begin() + 20), Opened::rejected, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const uint8_t* payload = nullptr;
    // Starts at a value no case expects, so a control packet passes only if Open really sets the
    // length to 0.
    size_t payloadLength = 99;
    EXPECT_EQ(wrapper.Open(c.datagram.data(), c.datagram.size(), 20, payload, payloadLength, false),
              c.expect);
    // Payload and length are looked at only for accepted packets; for a rejected one the test
    // relies on the result alone.
    if (c.expect == Opened::data) {
      ASSERT_NE(payload, nullptr);
      EXPECT_EQ(std::string(reinterpret_cast<const char*>(payload), payloadLength), c.payload);
    } else if (c.expect == Opened::control) {
      EXPECT_EQ(payloadLength, 0u);
    }
  }
}

// A batch framed packet by packet and tagged whole just before it leaves must be byte for byte
// what sealing one at a time gives, sequence numbers included, and must survive a packet that
// is not the relay's framing in between (too short to tag).
TEST(RelayPathWrapper, BatchTaggingEqualsSealingOneAtATime) {
  uint8_t secret[32];
  Fill(secret, sizeof(secret), 0x30);
  // Two paths with the same session and secret, so equal input in equal order must give equal
  // bytes. A single shared path would hand out different sequence numbers to the two ways of
  // sealing.
  RelayPath one(kSessionId, secret, 0, "127.0.0.1", 3479, "r", "");
  RelayPath batched(kSessionId, secret, 0, "127.0.0.1", 3479, "r", "");
  RelayPathWrapper singly(one), framing(batched);
  // Sized for 20 packets of the largest framed size; the unused tail is cut off before the
  // comparison.
  std::vector<uint8_t> expected, batch(20 * QuicConnection::kFramedMax);
  uint16_t lengths[20];
  size_t used = 0;
  for (size_t i = 0; i < 20; ++i) {
    // Every fifth packet is short: 44, 49, 54 and 59 bytes at i = 4, 9, 14 and 19, the rest 1200.
    // Tagging must therefore walk the batch by the lengths given and not by a fixed stride.
    std::vector<uint8_t> quic(i % 5 == 4 ? 40 + i : 1200, static_cast<uint8_t>(i));
    uint8_t sealed[QuicConnection::kFramedMax];
    const size_t n = singly.Seal(quic.data(), quic.size(), sealed, sizeof(sealed), 10);
    ASSERT_GT(n, 0u);
    expected.insert(expected.end(), sealed, sealed + n);
    const size_t framed =
        framing.Frame(quic.data(), quic.size(), batch.data() + used, batch.size() - used, 10);
    // The framed length must already be final here, since the next packet is placed right behind
    // this one and TagBatch finds packets by adding up these lengths.
    ASSERT_EQ(framed, n);
    lengths[i] = static_cast<uint16_t>(framed);
    used += framed;
  }
  // Runs only after all packets are framed, as a sender would do just before handing over the
  // batch.
  framing.TagBatch(batch.data(), lengths, 20);
  batch.resize(used);
  EXPECT_EQ(batch, expected);
  // One number was taken per framed packet, 1 to 20, and tagging took none.
  EXPECT_EQ(batched.LastSequence(), 20u);
}

// Tags checked together: a forged one fails there, and one that passed still meets every other
// check of Open (a replay is refused however its tag was checked).
TEST(RelayPathWrapper, TagsCheckedTogetherStillOpenWithEveryOtherCheck) {
  uint8_t secret[32];
  Fill(secret, sizeof(secret), 0x40);
  RelayPath path(kSessionId, secret, 0, "127.0.0.1", 3479, "r", "");
  RelayPathWrapper wrapper(path);
  std::vector<std::vector<uint8_t>> datagrams;
  // Sequence numbers start at 1 and indexes at 0, so the forged packet with number 7 sits at index
  // 6.
  for (uint64_t seq = 1; seq <= 12; ++seq)
    datagrams.push_back(FromRelay(secret, RelayPacketType::data, seq, std::string(1200, 'q'),
                                  /*badTag=*/seq == 7));
  datagrams.push_back(std::vector<uint8_t>(20, 0)); // shorter than a header
  const uint8_t* data[13];
  size_t lengths[13];
  bool checked[13];
  for (size_t i = 0; i < 13; ++i) {
    data[i] = datagrams[i].data();
    lengths[i] = datagrams[i].size();
  }
  // Takes 12 framed packets and a runt in one call; each result must land at the index of its own
  // datagram.
  wrapper.CheckTags(data, lengths, 13, checked);
  // Index 6 has the forged tag and index 12 is the runt, so 11 of the 13 marks must be set.
  for (size_t i = 0; i < 13; ++i)
    EXPECT_EQ(checked[i], i != 6 && i != 12) << i;
  const uint8_t* payload = nullptr;
  size_t payloadLength = 0;
  using Opened = QuicPathWrapper::Opened;
  // The last argument passes on the mark that CheckTags set for this datagram.
  EXPECT_EQ(wrapper.Open(data[0], lengths[0], 20, payload, payloadLength, true), Opened::data);
  EXPECT_EQ(payloadLength, 1200u);
  // The same datagram with the same good mark: only its used sequence number is left to refuse it.
  EXPECT_EQ(wrapper.Open(data[0], lengths[0], 20, payload, payloadLength, true), Opened::rejected);
  // An unmarked datagram goes in with false, so Open must come to its own verdict on the tag.
  EXPECT_EQ(wrapper.Open(data[6], lengths[6], 20, payload, payloadLength, false), Opened::rejected);
}

// A read's relay tags checked together must line up with the read's datagrams one for one: a
// datagram is marked only when it came from the relay and its tag is right, whatever sits
// around it (forged tags, a runt, packets from elsewhere with good tags), across runs the socket
// coalesced and reads of more datagrams than one pass of the check takes.
TEST(RelayPathWrapper, ReadTagsMarkExactlyTheRelaysGoodDatagrams) {
  uint8_t secret[32];
  Fill(secret, sizeof(secret), 0x50);
  RelayPath path(kSessionId, secret, 0, "127.0.0.1", 3479, "r", "");
  RelayPathWrapper wrapper(path);
  // rx is the client's socket. The other two differ only in their port, so the source address
  // alone tells relay traffic from the rest.
  Net::UdpSocket rx, relay, other;
  Address local;
  // Port 0 lets the system choose a free port, which is read back through LocalPort once the
  // socket is bound.
  local.Parse("127.0.0.1", 0);
  ASSERT_TRUE(rx.OpenBound(local).IsOk());
  ASSERT_TRUE(relay.OpenBound(local).IsOk());
  ASSERT_TRUE(other.OpenBound(local).IsOk());
  // Without coalescing (a kernel that refuses) the reads are plain; the marks must hold either way.
  const bool coalescing = rx.EnableReceiveCoalescing();
  Address to, relayAddress;
  to.Parse("127.0.0.1", rx.LocalPort());
  relayAddress.Parse("127.0.0.1", relay.LocalPort());

  // Counts on across all runs and both senders, so no two datagrams carry the same number.
  uint64_t sequence = 0;
  size_t sent = 0;
  // Sends count packets of equal size as one segmented batch. The indexes in forged count from 0
  // within this run, not within the whole traffic.
  auto run = [&](Net::UdpSocket& from, size_t count, std::initializer_list<size_t> forged) {
    std::vector<uint8_t> data;
    std::vector<uint16_t> sizes;
    for (size_t i = 0; i < count; ++i) {
      const bool bad = std::find(forged.begin(), forged.end(), i) != forged.end();
      const auto d = FromRelay(secret, RelayPacketType::data, ++sequence,
                               std::string(1200, static_cast<char>(i)), bad);
      data.insert(data.end(), d.begin(), d.end());
      sizes.push_back(static_cast<uint16_t>(d.size()));
    }
    // A failed ASSERT leaves only this lambda. The sent counter then stays short of the intended
    // traffic, but the failure is still recorded.
    ASSERT_EQ(from.SendBatchSegmented(data.data(), sizes.data(), count, to), count);
    sent += count;
  };
  // Forged tags at the first and last place of the run catch marks that are shifted by one at its
  // edges.
  run(relay, 50, {0, 49});
  run(other, 3, {});
  const uint8_t runt[20] = {};
  ASSERT_TRUE(relay.SendTo(runt, sizeof(runt), to));
  ++sent;
  run(relay, 40, {13, 14, 39}); // with the first run, past 64 in one read when it coalesces
  run(other, 2, {1});
  run(relay, 5, {2});

  // Each slot has to hold a framed packet of 1200 payload bytes plus the relay header.
  Net::CoalescedReceiver reader(2048);
  std::vector<uint8_t> checked;
  size_t seen = 0, marked = 0, forgedSeen = 0, largestRead = 0;
  // Ends once everything sent was seen, or after 50 waits of up to 100 ms, about 5 seconds, so a
  // lost datagram fails the count below and doesn't hang the test.
  for (int tries = 0; seen < sent && tries < 50; ++tries) {
    Net::PollReadable(nullptr, rx.Fd(), 100);
    const int n = reader.Receive(rx);
    ASSERT_GE(n, 0);
    if (n == 0)
      continue;
    largestRead = std::max(largestRead, static_cast<size_t>(n));
    // Must run before the walk below, which reads the marks by position: checked[i] belongs to the
    // i-th datagram that ForEach visits.
    CheckWrappedTags(wrapper, relayAddress, reader, checked);
    ASSERT_EQ(checked.size(), static_cast<size_t>(n));
    size_t index = 0;
    reader.ForEach([&](const uint8_t* data, size_t length, const Address& from) {
      // Works out the expected verdict independently of the wrapper, from the secret and the bytes
      // received.
      uint8_t key[kRelayKeySize];
      DeriveRelayKey(secret, kSessionId, RelayDirection::relay_to_client, key);
      const bool tagRight = CheckRelayTag(key, data, length);
      // The length test keeps the 20-byte runt out of this count, since it has no tag to be wrong.
      forgedSeen += length >= kRelayHeaderSize && !tagRight ? 1 : 0;
      EXPECT_EQ(checked[index] != 0, from == relayAddress && tagRight)
          << "datagram " << seen + index << " of " << length << " bytes";
      marked += checked[index] != 0 ? 1 : 0;
      ++index;
    });
    seen += index;
  }
  EXPECT_EQ(seen, sent);
  // Forged tags per run: 2 + 3 + 1 + 1 = 7, the one from the other socket included.
  EXPECT_EQ(forgedSeen, 7u);
  // The relay's 95 framed packets less its 6 forged ones make 89. The runt and the 5 packets from
  // the other socket must stay unmarked, whatever their tags.
  EXPECT_EQ(marked, 50u + 40u + 5u - 6u);
  if (coalescing) {
    EXPECT_GT(largestRead, 64u); // the check's pass boundary fell inside a read
  }
}

// Two bindings agree exactly when their key bytes do, since the session id is fixed. The tests use
// 0x42 on both ends to match and 0x43 for a mismatch.
std::shared_ptr<Bind::SessionBinding> Binding(uint8_t keyByte) {
  uint8_t key[32];
  std::memset(key, keyByte, sizeof(key));
  return std::make_shared<Bind::SessionBinding>(kSessionId, key);
}

// A client-side race with the real QUIC driver, pumped from the test's thread as the race loop
// would: datagrams to the attempt's connection, its timer, then one tick.
class QuicAttemptTest : public ::testing::Test {
protected:
  // Prepares what all client races share. The driver and the binding are left to each test and
  // must be set before an attempt starts.
  void SetUp() override {
    ASSERT_TRUE(context_.Init(QuicSettings{}).IsOk());
    OpenSocket();
    race_.role = Role::client;
    std::memcpy(race_.sessionId, kSessionId, sizeof(kSessionId));
    race_.serverName = "localhost";
    race_.traceId = "T9";
  }

  // The lab host tells its clients apart by address, so each new client gets a socket of its own.
  void OpenSocket() {
    // The attempts' connections were given this socket, so they are destroyed before it is closed.
    race_.attempts.clear();
    socket_.Close();
    Address lo;
    lo.Parse("127.0.0.1", 0);
    ASSERT_TRUE(socket_.Open(false).IsOk());
    ASSERT_TRUE(socket_.BindTo(lo).IsOk());
    race_.socket = &socket_;
  }

  // Trusts exactly the host's leaf, or nothing.
  void UseDriver(const Lab::LabHost& host, bool trust) {
    // The hook gets its own copy of the certificate, so it doesn't depend on the host object later
    // on.
    std::vector<uint8_t> leaf = host.LeafDer();
    auto verifier = std::make_shared<QuicVerifyHook>([leaf, trust](const PeerCertChain& chain) {
      return trust && !chain.empty() && chain.front() == leaf ? ErrorCode::ok
                                                              : ErrorCode::cert_untrusted;
    });
    // Replaces the driver that earlier attempts used. The test that calls this repeatedly calls
    // OpenSocket first, which has already dropped those attempts.
    driver_ = std::make_unique<QuicAttemptDriver>(context_, verifier);
    race_.driver = driver_.get();
  }

  // The cast holds because every driver in these tests is a QuicAttemptDriver. The attempt must
  // have been started, as quic is null before that.
  static QuicConnection& Conn(RaceAttempt& a) {
    return static_cast<QuicAttemptConnection&>(*a.quic).Connection();
  }

  // One turn of a race loop for one attempt: what arrived, the timer, one tick.
  static void Turn(Net::UdpSocket& socket, RaceContext& race, RaceAttempt& a, int waitMs) {
    QuicConnection& conn = Conn(a);
    uint8_t buffer[2048];
    Address from;
    // Only the first read waits, for up to waitMs; the rest drain what is already queued, so one
    // turn handles a whole burst.
    for (ptrdiff_t n = socket.RecvFrom(buffer, sizeof(buffer), from, waitMs); n > 0;
         n = socket.RecvFrom(buffer, sizeof(buffer), from, 0)) {
      if (conn.AcceptsSource(from))
        conn.Receive(buffer, static_cast<size_t>(n), from, SteadyNowMs());
    }
    // Zero means the timer is due now. It is handled after the received datagrams, which may have
    // moved it.
    if (conn.TimeoutMs() == 0)
      conn.OnTimeout();
    // TickAttempt flushes before it steps the proof, and for a ready attempt it returns without
    // flushing. The flush after it sends what the proof or the test has just written.
    TickAttempt(race, a, SteadyNowMs());
    (void)conn.Flush(SteadyNowMs());
  }

  // The condition is tested before the first turn and before the deadline, so a result that
  // arrives just as the 8 seconds run out still counts.
  static bool Until(const std::function<void()>& turn, const std::function<bool()>& done) {
    const uint64_t deadline = SteadyNowMs() + 8000;
    while (!done()) {
      if (SteadyNowMs() > deadline)
        return false;
      turn();
    }
    return true;
  }

  // For a single client attempt on the fixture's socket, with at most 2 ms of waiting per turn
  // when nothing arrives.
  bool Drive(RaceAttempt& a, const std::function<bool()>& done) {
    return Until([&] { Turn(socket_, race_, a, 2); }, done);
  }

  // Returns true for a failed attempt as well; callers must still check which of the two states
  // was reached.
  bool Settle(RaceAttempt& a) {
    return Drive(a,
                 [&] { return a.state == AttemptState::ready || a.state == AttemptState::failed; });
  }

  // Frames on the main stream and on channel 3 and one datagram come back unchanged.
  void ExpectEcho(RaceAttempt& a) {
    QuicConnection& conn = Conn(a);
    const std::string mainText = "first frame on the main stream";
    const std::string sideText = "channel three";
    conn.SendStream(0).Write(reinterpret_cast<const uint8_t*>(mainText.data()), mainText.size(),
                             false);
    conn.SendStream(3).Write(reinterpret_cast<const uint8_t*>(sideText.data()), sideText.size(),
                             false);
    const std::vector<uint8_t> datagram(900, 0x3c);
    ASSERT_GE(conn.SendDatagram(datagram.data(), datagram.size()), 0);
    // Starts from the proof's buffer, because main-stream bytes already read during the proof
    // would not be delivered by the stream a second time.
    std::vector<uint8_t> main = a.proof.buffer, side, echoed;
    // All three are collected in one loop since they may arrive in any order and spread over
    // several turns.
    ASSERT_TRUE(Drive(a, [&] {
      conn.RecvStream(0).Read(main);
      conn.RecvStream(3).Read(side);
      conn.ReceiveDatagrams([&](const uint8_t* p, size_t n) { echoed.assign(p, p + n); });
      // Surplus bytes also end the wait; the exact comparisons below then fail on them.
      return main.size() >= mainText.size() && side.size() >= sideText.size() && !echoed.empty();
    }));
    EXPECT_EQ(std::string(main.begin(), main.end()), mainText);
    EXPECT_EQ(std::string(side.begin(), side.end()), sideText);
    EXPECT_EQ(echoed, datagram);
  }

  // Members are destroyed in reverse order: the race with its connections, then the driver, the
  // socket and at last the context, which must outlive every connection.
  QuicContext context_;
  Net::UdpSocket socket_;
  std::unique_ptr<QuicAttemptDriver> driver_;
  RaceContext race_;
};

// The client's path to the host leads only through the relay; the lab host joins the same session
// from the other side with the same secret.
TEST_F(QuicAttemptTest, RelayedAttemptProvesTheBindingThroughTheLabRelay) {
  uint8_t secret[32];
  Fill(secret, sizeof(secret), 0xa0);
  Lab::RelayServer relay;
  ASSERT_TRUE(relay.Start("127.0.0.1").IsOk());
  relay.AddSession(kSessionId, secret);

  auto behind = std::make_shared<Lab::LabHostRelay>();
  behind->address = relay.ListenAddress();
  std::memcpy(behind->sessionId.data(), kSessionId, sizeof(kSessionId));
  std::memcpy(behind->secret.data(), secret, sizeof(secret));
  Lab::LabHostConfig config;
  config.binding = Binding(0x42);
  config.relay = behind;
  Lab::LabHost host(config);
  ASSERT_TRUE(host.Start().IsOk());
  // A generous limit for a slow machine. The client starts only after the host has joined, so its
  // first packets have somewhere to go.
  const uint64_t joinBy = SteadyNowMs() + 60000;
  while (!host.RelayJoined() && SteadyNowMs() < joinBy)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  ASSERT_TRUE(host.RelayJoined());

  UseDriver(host, true);
  race_.binding = Binding(0x42);
  // StartRelayAttempts does nothing without this flag. The relays list stays empty, so this one
  // entry is the one used.
  race_.relay.present = true;
  race_.relay.host = "127.0.0.1";
  race_.relay.port = relay.Port();
  std::memcpy(race_.relay.secret, secret, sizeof(secret));
  StartRelayAttempts(race_, SteadyNowMs());
  ASSERT_EQ(race_.attempts.size(), 1u);
  RaceAttempt& a = *race_.attempts[0];
  EXPECT_EQ(a.kind, PathKind::relay_udp);
  // The peer is the relay's address and not the host's, as the datagrams are sent there.
  EXPECT_EQ(a.peer, relay.ListenAddress());

  ASSERT_TRUE(Settle(a));
  ASSERT_EQ(a.state, AttemptState::ready) << a.why;
  EXPECT_EQ(a.proof.status, Bind::BindingProof::verified);
  EXPECT_TRUE(Conn(a).IsOnRelayPath());
  ExpectEcho(a);

  // Every byte went through the relay: it knows both ends and carried the packets.
  EXPECT_EQ(relay.EndAddress(kSessionId, 0).Port(), socket_.LocalPort());
  EXPECT_EQ(relay.EndAddress(kSessionId, 1).Port(), host.Port());
  EXPECT_GT(relay.Stats().forwarded, 4u);
  // Exactly one connection reached the host, and its side of the proof raised no failure either.
  EXPECT_EQ(host.Accepted(), 1u);
  EXPECT_EQ(host.BindingFailures(), 0u);
}

// Runs three clients one after the other against the same host, which also shows that a failed
// client doesn't spoil the host for later use. The good case comes first here, so each failure is
// down to the one input changed in its row.
TEST_F(QuicAttemptTest, DirectAttemptAgainstTheLabHost) {
  struct Case {
    const char* name;
    uint8_t clientKey;
    bool trust;
    AttemptState expect;
    ErrorCode code;
  };
  const Case cases[] = {
      {"proved", 0x42, true, AttemptState::ready, ErrorCode::ok},
      {"other binding key", 0x43, true, AttemptState::failed, ErrorCode::binding_failed},
      {"certificate refused", 0x42, false, AttemptState::failed, ErrorCode::cert_untrusted},
  };
  Lab::LabHostConfig config;
  config.binding = Binding(0x42);
  Lab::LabHost host(config);
  ASSERT_TRUE(host.Start().IsOk());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Has to come before UseDriver, so that the previous case's connection is gone when its driver
    // is replaced.
    OpenSocket();
    UseDriver(host, c.trust);
    race_.binding = Binding(c.clientKey);
    // Built by hand without a puncher: calling StartQuic directly moves the attempt past the
    // punching state, in which a tick would fail it for lack of one.
    auto attempt = std::make_unique<RaceAttempt>();
    attempt->kind = PathKind::direct;
    attempt->peer = attempt->published = host.Address();
    // Stays valid after the move into the list, since only the pointer moves and not the attempt.
    RaceAttempt& a = *attempt;
    race_.attempts.push_back(std::move(attempt));
    // What the first tick after a successful punch does.
    ASSERT_TRUE(StartQuic(race_, a, SteadyNowMs()));
    EXPECT_EQ(a.state, AttemptState::connecting);
    ASSERT_TRUE(Settle(a));
    EXPECT_EQ(a.state, c.expect) << a.why;
    EXPECT_EQ(a.code, c.code);
    if (c.expect == AttemptState::ready) {
      EXPECT_FALSE(Conn(a).IsOnRelayPath());
      ExpectEcho(a);
    }
  }
}

// Both ends race through the relay with the real driver; the host's attempt waits, bound, for the
// client's first application frame and keeps it.
TEST_F(QuicAttemptTest, HostAttemptWaitsForTheFirstFrameThroughTheRelay) {
  // Here both ends are RaceAttempts turned by this one thread, so the host's own states can be
  // observed.
  uint8_t secret[32];
  Fill(secret, sizeof(secret), 0x70);
  Lab::RelayServer relay;
  ASSERT_TRUE(relay.Start("127.0.0.1").IsOk());
  relay.AddSession(kSessionId, secret);
  RaceRelay entry;
  entry.present = true;
  entry.host = "127.0.0.1";
  entry.port = relay.Port();
  std::memcpy(entry.secret, secret, sizeof(secret));

  Lab::LoopbackPki pki = Lab::MakeLoopbackPki("Race Host");
  // Declared before the host's driver and race so that it is destroyed after them and their
  // connections.
  QuicContext hostContext;
  ASSERT_TRUE(hostContext.Init(QuicSettings{}).IsOk());
  ASSERT_TRUE(hostContext.SetServerIdentity({pki.server.Pem(), pki.serverKey.PrivatePem()}).IsOk());
  // No verifier is given, as it judges the host's chain and only the client needs that.
  QuicAttemptDriver hostDriver(hostContext, nullptr);
  Net::UdpSocket hostSocket;
  Address lo;
  lo.Parse("127.0.0.1", 0);
  ASSERT_TRUE(hostSocket.Open(false).IsOk());
  ASSERT_TRUE(hostSocket.BindTo(lo).IsOk());
  RaceContext hostRace;
  hostRace.driver = &hostDriver;
  hostRace.socket = &hostSocket;
  hostRace.role = Role::host;
  hostRace.binding = Binding(0x42);
  std::memcpy(hostRace.sessionId, kSessionId, sizeof(kSessionId));
  hostRace.traceId = "H1";
  hostRace.relay = entry;
  // The host announces itself first, as it does when the rendezvous service hands it the session.
  StartRelayAttempts(hostRace, SteadyNowMs());
  ASSERT_EQ(hostRace.attempts.size(), 1u);
  RaceAttempt& hostAttempt = *hostRace.attempts[0];
  const uint64_t joinBy = SteadyNowMs() + 60000;
  // No turn is run while waiting: the hello sent by StartRelayAttempts is already on its way and
  // is enough for the relay to learn the host's address.
  while (relay.EndAddress(kSessionId, 1).Empty() && SteadyNowMs() < joinBy)
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  ASSERT_FALSE(relay.EndAddress(kSessionId, 1).Empty()) << "the host's end joined the relay";

  const std::vector<uint8_t> leaf = pki.server.Der();
  driver_ = std::make_unique<QuicAttemptDriver>(
      context_, std::make_shared<QuicVerifyHook>([leaf](const PeerCertChain& chain) {
        return chain.front() == leaf ? ErrorCode::ok : ErrorCode::cert_untrusted;
      }));
  race_.driver = driver_.get();
  race_.binding = Binding(0x42);
  race_.relay = entry;
  StartRelayAttempts(race_, SteadyNowMs());
  ASSERT_EQ(race_.attempts.size(), 1u);
  RaceAttempt& clientAttempt = *race_.attempts[0];

  // Both ends must be turned in step, because each waits for packets that the other sends only
  // during its own turn.
  auto bothTurn = [&] {
    Turn(socket_, race_, clientAttempt, 1);
    Turn(hostSocket, hostRace, hostAttempt, 1);
  };
  ASSERT_TRUE(Until(bothTurn,
                    [&] {
                      // The two ends finish differently: a proved client is ready at once, while a
                      // proved host stays bound until application data arrives.
                      return clientAttempt.state == AttemptState::ready &&
                             hostAttempt.state == AttemptState::bound;
                    }))
      << clientAttempt.why << " / " << hostAttempt.why;

  // A stray byte, then a frame: 20 bytes that start with the frame magic.
  std::vector<uint8_t> frame = {0x79, 0x79, 0xda, 0x07};
  // 20 bytes is the least that TickAttempt will examine as a frame, so this one is only just long
  // enough.
  frame.resize(20, 0xee);
  std::vector<uint8_t> sent = {0x01};
  sent.insert(sent.end(), frame.begin(), frame.end());
  // The stray byte goes alone first, to show that data by itself doesn't end the wait.
  Conn(clientAttempt).SendStream(0).Write(sent.data(), 1, false);
  ASSERT_TRUE(Until(bothTurn, [&] { return hostAttempt.proof.buffer.size() >= 1; }));
  // With 1 byte in the buffer the scan doesn't even start, as it needs 20.
  EXPECT_EQ(hostAttempt.state, AttemptState::bound);
  Conn(clientAttempt).SendStream(0).Write(sent.data() + 1, sent.size() - 1, false);
  // Now 21 bytes are buffered. Offset 0 holds the stray byte and doesn't match; offset 1 still has
  // 20 bytes behind it and does.
  ASSERT_TRUE(Until(bothTurn, [&] { return hostAttempt.state != AttemptState::bound; }));
  EXPECT_EQ(hostAttempt.state, AttemptState::ready);
  // The stray byte was dropped and the frame itself kept whole for the next reader.
  EXPECT_EQ(hostAttempt.proof.buffer, frame);
  EXPECT_TRUE(Conn(hostAttempt).IsOnRelayPath());
}

} // namespace
} // namespace Quorvane::Transport::Ice
