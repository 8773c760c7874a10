/*
 * Tests the STUN code at three levels: bytes built and parsed directly, queries and the gatherer
 * against a lab server on IPv4 and IPv6 loopback, and timing, retries and NAT on a simulated
 * network. In the simulated tests, waiting inside the query moves the clock and lets the server
 * answer, so deadlines and round trips can be compared with exact numbers.
 */
#include "transport/ice/Stun.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "lab/stun/StunServer.h"
#include "transport/base/Clock.h"
#include "transport/base/Encoding.h"
#include "transport/ice/LogCapture.h"
#include "transport/net/testing/SimNetwork.h"

namespace Quorvane::Transport::Ice {
namespace StunTestLocal {
namespace {

using Lab::StunServer;
using Net::Address;
using Net::UdpSocket;

// Bad hex is reported as a test failure, but the function still returns whatever was decoded.
std::vector<uint8_t> Hex(const std::string& text) {
  std::vector<uint8_t> out;
  EXPECT_TRUE(Encoding::HexDecode(text, out));
  return out;
}

// RFC 5769 sample responses 2.2 (IPv4) and 2.3 (IPv6): SOFTWARE, XOR-MAPPED-ADDRESS,
// MESSAGE-INTEGRITY and FINGERPRINT; both map to port 32853.
const char kRfcTxid[] = "b7e7a701bc34d686fa87dfae";
// The length 0x003c counts the 60 bytes after the header: 16 + 12 + 24 + 8. SOFTWARE declares 11
// bytes but occupies 12, so a scan that ignored padding would misread the address attribute after
// it.
const char kRfcV4[] = "0101003c2112a442b7e7a701bc34d686fa87dfae"
                      "8022000b7465737420766563746f7220"
                      "002000080001a147e112a643"
                      "000800142b91f599fd9e90c38c7489f92af9ba53f06be7d7"
                      "80280004c07d4c96";
// The length is 72, twelve more than in the IPv4 sample, because the mapped value takes 20 bytes
// instead of 8.
const char kRfcV6[] = "010100482112a442b7e7a701bc34d686fa87dfae"
                      "8022000b7465737420766563746f7220"
                      "002000140002a1470113a9faa5d3f179bc25f4b5bed2b9d9"
                      "00080014a382954e4be67bf11784c97c8292c275bfe3ed41"
                      "80280004c8fb0b4c";

bool Parse(const std::vector<uint8_t>& d, Address& out, const char* txid = kRfcTxid) {
  std::vector<uint8_t> t = Hex(txid);
  return ParseStunBindingResponse(d.data(), d.size(), t.data(), out);
}

// A response for the RFC transaction id with the given attributes.
std::vector<uint8_t> Response(const std::string& attributesHex) {
  std::vector<uint8_t> attributes = Hex(attributesHex);
  std::vector<uint8_t> d = Hex(std::string("01010000") + "2112a442" + kRfcTxid);
  // Replaces the zero length in the header with the real attribute size, high byte first: one IPv4
  // address attribute gives 0x00, 0x0c. Cases that need a wrong length alter it afterwards.
  d[2] = static_cast<uint8_t>(attributes.size() >> 8);
  d[3] = static_cast<uint8_t>(attributes.size());
  d.insert(d.end(), attributes.begin(), attributes.end());
  return d;
}

TEST(StunMessage, RequestLayout) {
  uint8_t request[20];
  uint8_t txid[12];
  ASSERT_TRUE(BuildStunBindingRequest(request, txid));
  // Type 0x0001, length zero and then the cookie.
  EXPECT_EQ(Encoding::HexEncode(request, 8), "000100002112a442");
  EXPECT_EQ(Encoding::HexEncode(request + 8, 12), Encoding::HexEncode(txid, 12));
  // A second request must draw a fresh id; two random 96-bit ids being equal by chance is
  // negligible.
  uint8_t txid2[12];
  ASSERT_TRUE(BuildStunBindingRequest(request, txid2));
  EXPECT_NE(Encoding::HexEncode(txid, 12), Encoding::HexEncode(txid2, 12));
}

TEST(StunMessage, RfcSampleResponses) {
  Address a;
  ASSERT_TRUE(Parse(Hex(kRfcV4), a));
  EXPECT_EQ(a.ToString(), "192.0.2.1:32853");
  ASSERT_TRUE(Parse(Hex(kRfcV6), a));
  EXPECT_EQ(a.ToString(), "[2001:db8:1234:5678:11:2233:4455:6677]:32853");
  // The parser passes on a sockaddr_in6, 28 bytes long; the IPv4 cases yield 16.
  EXPECT_EQ(a.Length(), 28u);

  EXPECT_FALSE(Parse(Hex(kRfcV4), a, "b7e7a701bc34d686fa87dfaf")) << "txid differs in one byte";
  std::vector<uint8_t> cookie = Hex(kRfcV4);
  // Byte 7 is the last one of the cookie, so 0x42 becomes 0x43 while type, length and id stay
  // valid.
  cookie[7] ^= 0x01;
  EXPECT_FALSE(Parse(cookie, a)) << "wrong cookie";
}

TEST(StunMessage, AttributeRules) {
  Address a;
  // Port 3478 at 192.0.2.1: 0x2C84 and 0xE112A643 on the wire.
  ASSERT_TRUE(Parse(Response("002000080001"
                             "2c84"
                             "e112a643"),
                    a));
  EXPECT_EQ(a.ToString(), "192.0.2.1:3478");
  EXPECT_EQ(a.Length(), 16u);
  // MAPPED-ADDRESS before XOR-MAPPED-ADDRESS: the first one wins.
  ASSERT_TRUE(Parse(Response("000100080001"
                             "0d96"
                             "0a000001"
                             "002000080001a147e112a643"),
                    a));
  EXPECT_EQ(a.ToString(), "10.0.0.1:3478");
  // Unknown family passed over; unknown attribute (odd length, padded) skipped.
  ASSERT_TRUE(Parse(Response("80220003616263ff"
                             "002000080003a147e112a643"
                             "002000080001a147e112a643"),
                    a));
  EXPECT_EQ(a.ToString(), "192.0.2.1:32853");

  // Most rows start from a well-formed response and break one rule, so a refusal points at that
  // rule. The 8-byte IPv6 value passes the general minimum and fails the family's own limit of 20,
  // and the overrunning attribute declares 20 bytes where 8 remain.
  struct Case {
    const char* name;
    std::vector<uint8_t> datagram;
  } refused[] = {
      {"IPv6 value of 8 bytes", Response("002000080002a1470113a9fa")},
      {"attribute runs past the message", Response("002000140001a147e112a643")},
      {"declared length beyond datagram",
       [] {
         auto d = Response("002000080001a147e112a643");
         // The header now claims 16 attribute bytes while only 12 follow it.
         d[3] += 4;
         return d;
       }()},
      {"length too small", Response("")},
      {"request type",
       [] {
         // The type becomes 0x0001, a Binding request, though the rest would parse as a response.
         auto d = Response("002000080001a147e112a643");
         d[1] = 0x01;
         d[0] = 0x00;
         return d;
       }()},
      {"error response",
       [] {
         auto d = Response("002000080001a147e112a643");
         // The type becomes 0x0111, a Binding error response; a mapped address inside it must not
         // be used.
         d[1] = 0x11;
         return d;
       }()},
      {"header only", Hex(std::string("010100002112a442") + kRfcTxid)},
      {"short", Hex("0101")},
  };
  for (const Case& c : refused)
    EXPECT_FALSE(Parse(c.datagram, a)) << c.name;
}

// The parameter is a loopback address, which selects the family of both server and client socket.
class StunLabTest : public ::testing::TestWithParam<const char*> {
protected:
  void SetUp() override {
    v6_ = std::string(GetParam()) == "::1";
    ASSERT_TRUE(server_.Start(GetParam()).IsOk());
    ASSERT_TRUE(socket_.Open(v6_).IsOk());
    Address local;
    // Port 0 lets the system choose a free port. Binding to the loopback address itself, not a
    // wildcard, gives the tests a known address to compare with the server's answer.
    local.Parse(GetParam(), 0);
    ASSERT_TRUE(socket_.BindTo(local).IsOk());
  }
  bool v6_ = false;
  StunServer server_;
  UdpSocket socket_;
};

TEST_P(StunLabTest, QueryLearnsTheSocketsAddress) {
  Testing::LogCapture log;
  StunResult r = StunQuery(socket_, server_.ListenAddress(), 2000, 1);
  ASSERT_TRUE(r.ok) << r.detail;
  Address expected;
  // No translation happens on loopback, so the address learnt must be the socket's own, with the
  // port the system chose.
  expected.Parse(GetParam(), socket_.LocalPort());
  EXPECT_EQ(r.reflexive, expected);
  EXPECT_EQ(log.Count("TransportRace: stun reflexive=" + expected.ToString() + " rtt="), 1u);

  server_.SetMode(StunServer::Mode::mapped_only);
  r = StunQuery(socket_, server_.ListenAddress(), 2000, 0);
  ASSERT_TRUE(r.ok) << r.detail;
  EXPECT_EQ(r.reflexive, expected);
}

TEST_P(StunLabTest, GathererAnswersEachFamilyOnce) {
  Testing::LogCapture log;
  GatherConfig config;
  config.stunHost = GetParam();
  config.stunPort = server_.Port();
  CandidateGatherer gatherer(config);
  ASSERT_TRUE(gatherer.Start(socket_));
  // An IPv4 socket never tries the second family. An IPv6 socket tries both, but "::1" has no IPv4
  // form, so that request fails and Start still succeeds through the other one.
  EXPECT_EQ(gatherer.V6Pending(), v6_);
  EXPECT_EQ(gatherer.V4Pending(), !v6_);
  if (v6_) {
    EXPECT_EQ(log.Count("gather reflexive=none family=4 reason=stun_unresolvable host=::1"), 1u);
  }

  // The test plays the owner's receive loop, because the gatherer never reads the socket itself.
  uint8_t buffer[1500];
  Address from;
  ptrdiff_t n = socket_.RecvFrom(buffer, sizeof(buffer), from, 2000);
  ASSERT_GT(n, 0);
  Candidate c;
  ASSERT_TRUE(gatherer.OnDatagram(buffer, static_cast<size_t>(n), c));
  EXPECT_EQ(c.kind, CandidateKind::reflexive);
  EXPECT_EQ(c.ip, GetParam());
  EXPECT_EQ(c.port, socket_.LocalPort());
  EXPECT_EQ(c.prio, 100u);
  // The same bytes parsed a moment ago; they are refused now because the family is no longer
  // pending.
  EXPECT_FALSE(gatherer.OnDatagram(buffer, static_cast<size_t>(n), c)) << "duplicate answer";
  // One byte is shorter than a STUN header, as other traffic on the shared socket may be.
  const uint8_t punch[] = {1};
  EXPECT_FALSE(gatherer.OnDatagram(punch, 1, c));
}

TEST_P(StunLabTest, GatherReflexive) {
  Testing::LogCapture log;
  GatherConfig config;
  config.stunHost = GetParam();
  config.stunPort = server_.Port();
  GatherResult r = GatherReflexive(config, socket_);
  if (v6_) {
    // The blocking lookup is IPv4 only.
    EXPECT_FALSE(r.hasReflexive);
    EXPECT_EQ(log.Count("gather reflexive=none reason=network detail=cannot resolve stun host ::1"),
              1u);
    return;
  }
  ASSERT_TRUE(r.hasReflexive);
  ASSERT_EQ(r.candidates.size(), 1u);
  EXPECT_EQ(r.candidates[0].ip, "127.0.0.1");
  EXPECT_EQ(
      log.Count("gather reflexive=127.0.0.1:" + std::to_string(socket_.LocalPort()) + " rtt="), 1u);
}

// Every TEST_P above runs once per address, so the host needs a working IPv6 loopback as well.
INSTANTIATE_TEST_SUITE_P(Loopback, StunLabTest, ::testing::Values("127.0.0.1", "::1"));

// A STUN server on the simulated network, answering from the test's own thread whenever the
// query's wait moves simulated time.
class StunSimTest : public ::testing::Test {
protected:
  StunSimTest() {
    server_ = network_.Open("198.51.100.1", 3478);
    client_ = network_.Open("10.0.0.2");
    // The callback captures this, so it must not run once the fixture is gone.
    network_.DriveTimeOnWait(clock_, [this] { Serve(); });
  }
  void Serve() {
    uint8_t buffer[1500];
    Address from;
    // A zero timeout takes what is already queued without waiting; the loop ends when nothing is
    // left.
    for (ptrdiff_t n; (n = server_->RecvFrom(buffer, sizeof buffer, from, 0)) > 0;) {
      if (!StunServer::IsBindingRequest(buffer, static_cast<size_t>(n)))
        continue;
      // Ignored requests are counted too: with ignoreFirst_ at 1, the first request makes the
      // count 1 and is dropped, the second makes it 2 and is answered.
      if (++requests_ <= ignoreFirst_)
        continue;
      const std::vector<uint8_t> answer =
          StunServer::AnswerFor(mode_, buffer, static_cast<size_t>(n), from);
      if (!answer.empty())
        server_->SendTo(answer.data(), answer.size(), from);
    }
  }
  // Destruction runs in reverse order of declaration: the sockets go before the network, and the
  // network before the clock it was built on.
  Transport::Testing::SimClock clock_;
  Transport::Testing::SimNetwork network_{clock_};
  std::unique_ptr<Transport::Testing::SimSocket> server_, client_;
  StunServer::Mode mode_ = StunServer::Mode::normal;
  unsigned requests_ = 0, ignoreFirst_ = 0;
};

TEST_F(StunSimTest, MalformedAnswersAreIgnoredUntilTheDeadline) {
  for (auto mode : {StunServer::Mode::wrong_cookie, StunServer::Mode::wrong_txid,
                    StunServer::Mode::truncated, StunServer::Mode::silent}) {
    mode_ = mode;
    // The counter runs on across the modes, so each pass compares with its own starting point. One
    // retry means two requests and two waits of 150 ms.
    const unsigned before = requests_;
    const uint64_t t0 = clock_.NowMs();
    StunResult r = StunQuery(*client_, server_->Local(), 150, 1, clock_);
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.code, ErrorCode::timeout);
    EXPECT_EQ(r.detail, "no stun binding response");
    EXPECT_EQ(clock_.NowMs() - t0, 300u) << "both tries run to their deadline";
    EXPECT_EQ(requests_, before + 2);
  }
}

TEST_F(StunSimTest, AnUnansweredFirstTryIsRepeatedAndTheRttIsTheSecondTrysOwn) {
  network_.SetDefaultLink({.delayMs = 20});
  ignoreFirst_ = 1;
  const uint64_t t0 = clock_.NowMs();
  StunResult r = StunQuery(*client_, server_->Local(), 150, 1, clock_);
  ASSERT_TRUE(r.ok) << r.detail;
  // The first request is ignored and its try ends at 150 ms. The second leaves then, arrives at
  // 170 and is answered by 190, so its own round trip is 40 although the whole query took 190.
  EXPECT_EQ(r.rttMs, 40u);
  EXPECT_EQ(clock_.NowMs() - t0, 190u);
  EXPECT_EQ(r.reflexive, client_->Local());

  // No retry left: the query gives up after its one try.
  requests_ = 0;
  // ignoreFirst_ is still 1 and the count starts at zero again, so the only request of this query
  // is dropped.
  r = StunQuery(*client_, server_->Local(), 150, 0, clock_);
  EXPECT_EQ(r.code, ErrorCode::timeout);
}

TEST_F(StunSimTest, BehindANatTheAnswerIsThePublicMapping) {
  network_.AddNat("10.0.0.2", "203.0.113.7");
  StunResult r = StunQuery(*client_, server_->Local(), 150, 1, clock_);
  ASSERT_TRUE(r.ok) << r.detail;
  EXPECT_EQ(r.reflexive.IpText(), "203.0.113.7");
  // Compares the port as well as the IP with the network's own record of the mapping.
  EXPECT_EQ(r.reflexive, network_.MappedAddress(client_->Local()));

  // A lossy path: every try lost means a time-out, never a made-up address.
  network_.SetDefaultLink({.loss = 1.0});
  // Three retries make four tries, all lost.
  r = StunQuery(*client_, server_->Local(), 150, 3, clock_);
  EXPECT_EQ(r.code, ErrorCode::timeout);
}

TEST(StunQuery, RefusesBadArguments) {
  Testing::LogCapture log;
  UdpSocket closed;
  Address server;
  server.Parse("127.0.0.1", 3478);
  // The server address is good here, so only the closed socket can cause the refusal; the next
  // call swaps the two, with an open socket and an empty address.
  StunResult r = StunQuery(closed, server, 100, 0);
  EXPECT_EQ(r.code, ErrorCode::invalid_arg);
  EXPECT_EQ(r.detail, "media socket not open");

  UdpSocket open;
  ASSERT_TRUE(open.Open(false).IsOk());
  r = StunQuery(open, Address(), 100, 0);
  EXPECT_EQ(r.detail, "stun server address invalid");
  r = StunQuery(open, server, 100, -1);
  EXPECT_EQ(r.code, ErrorCode::timeout) << "a negative retry count makes no try";

  GatherConfig none;
  none.stunHost.clear();
  EXPECT_FALSE(GatherReflexive(none, open).hasReflexive);
  EXPECT_EQ(log.Count("gather stun=absent reflexive=skipped"), 1u);
  // Start gives up before resolving or sending anything, even though the socket is open.
  CandidateGatherer gatherer(none);
  EXPECT_FALSE(gatherer.Start(open));
}

} // namespace
} // namespace StunTestLocal
} // namespace Quorvane::Transport::Ice
