/*
 * Runs a relay on loopback and drives it with two real UDP sockets, then exercises the command
 * line and control conversation around it. The fixture starts the relay, registers one session and
 * gives each end a RelayPath built from the same id and secret. A test calls Hello first, because
 * the relay learns where to forward from the hellos. It then seals packets, sends them to the
 * relay, opens what the other end receives and compares the relay's counters. The relay serves on
 * its own thread, so counters are read after the expected packets have arrived or a wait has
 * passed.
 */
#include "lab/relay/RelayServer.h"

#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <unistd.h>
#include <vector>

#include "transport/base/Encoding.h"
#include "transport/ice/RelayPath.h"

namespace Quorvane::Lab {
namespace {

using Transport::Ice::RelayPacketType;
using Transport::Ice::RelayPath;
using Transport::Net::Address;
using Transport::Net::UdpSocket;

// One side of a session: a socket and the RelayPath that seals and opens its packets.
// RelayServerTest keeps two, indexed by role (0 client, 1 host), so the peer of ends_[r] is
// ends_[r ^ 1].
struct End {
  UdpSocket socket;
  std::unique_ptr<RelayPath> path;

  // Waits for one datagram and opens it; false on time-out or refusal.
  // sequence: the relay's number on the packet.
  bool Receive(RelayPacketType& type, std::string& payload, uint64_t now = 7,
               uint64_t* sequence = nullptr) {
    uint8_t buffer[2048];
    Address from;
    // Two seconds bounds the wait, so a packet the relay wrongly dropped fails the test instead of
    // hanging it.
    ptrdiff_t n = socket.RecvFrom(buffer, sizeof(buffer), from, 2000);
    if (n <= 0)
      return false;
    const uint8_t* p;
    size_t length;
    if (!path->Open(buffer, static_cast<size_t>(n), p, length, type, now))
      return false;
    Transport::Ice::RelayHeader header;
    // The header is parsed from the raw datagram because Open hands back the payload and type but
    // not the sequence number.
    if (sequence != nullptr &&
        Transport::Ice::ParseRelayHeader(buffer, static_cast<size_t>(n), header))
      *sequence = header.sequence;
    // Copied out, so what the caller keeps does not depend on the local buffer.
    payload.assign(reinterpret_cast<const char*>(p), length);
    return true;
  }
  bool Send(const std::vector<uint8_t>& d, const Address& to) {
    return socket.SendTo(d.data(), d.size(), to);
  }
};

class RelayServerTest : public ::testing::TestWithParam<const char*> {
protected:
  // The session must be registered before an end says hello. Both paths are given the port the
  // relay actually bound, since Start is called with its default port 0.
  void SetUp() override {
    for (int i = 0; i < 16; ++i)
      session_[i] = static_cast<uint8_t>(0xA0 + i);
    for (int i = 0; i < 32; ++i)
      secret_[i] = static_cast<uint8_t>(i * 7);
    ASSERT_TRUE(relay_.Start(GetParam()).IsOk());
    relay_.AddSession(session_, secret_);
    for (uint8_t role = 0; role < 2; ++role) {
      Address local;
      // Port 0 gives each end its own free port, and that port is how the relay's view of an end
      // can be checked later.
      local.Parse(GetParam(), 0);
      ASSERT_TRUE(ends_[role].socket.Open(local.IsV6()).IsOk());
      ASSERT_TRUE(ends_[role].socket.BindTo(local).IsOk());
      ends_[role].path =
          std::make_unique<RelayPath>(session_, secret_, role, GetParam(), relay_.Port(), "", "");
    }
  }
  // Both ends announce themselves and read the relay's answer.
  void Hello() {
    // The ends take turns, and reading the answer also proves that the relay has handled that
    // hello. Leaving the answer unread would make it the first packet the end's next Receive
    // returns, where data is expected.
    for (End& e : ends_) {
      std::vector<uint8_t> hello;
      ASSERT_TRUE(e.path->SealHello(hello, 1));
      ASSERT_TRUE(e.Send(hello, relay_.ListenAddress()));
      RelayPacketType type;
      std::string payload;
      ASSERT_TRUE(e.Receive(type, payload));
      EXPECT_EQ(type, RelayPacketType::hello);
    }
  }

  uint8_t session_[16];
  uint8_t secret_[32];
  RelayServer relay_;
  End ends_[2];
};

TEST_P(RelayServerTest, ForwardsResealedPacketsBothWays) {
  Hello();
  // 7 is Receive's default `now`, so this shows that opening the hello's answer updated the path's
  // last receive time.
  EXPECT_EQ(ends_[0].path->LastReceiveMs(), 7u);
  // The client has used sequence numbers 1-3; the host sees the relay's own numbering.
  std::vector<uint8_t> extra;
  ASSERT_TRUE(ends_[0].path->SealHello(extra, 2));
  ASSERT_TRUE(ends_[0].Send(extra, relay_.ListenAddress()));
  RelayPacketType type;
  std::string payload;
  // This second answer is taken off the socket here so that the loop's first Receive on the client
  // finds data.
  ASSERT_TRUE(ends_[0].Receive(type, payload));

  for (int round = 0; round < 3; ++round) {
    for (uint8_t from = 0; from < 2; ++from) {
      const std::string text = "packet " + std::to_string(round) + " from " + std::to_string(from);
      uint8_t buffer[1564];
      size_t length = 0;
      ASSERT_TRUE(ends_[from].path->SealData(reinterpret_cast<const uint8_t*>(text.data()),
                                             text.size(), buffer, sizeof(buffer), length, 3));
      ASSERT_TRUE(
          ends_[from].Send(std::vector<uint8_t>(buffer, buffer + length), relay_.ListenAddress()));
      // `from ^ 1` is the other end: 0 becomes 1 and 1 becomes 0.
      ASSERT_TRUE(ends_[from ^ 1].Receive(type, payload)) << text;
      EXPECT_EQ(type, RelayPacketType::data);
      EXPECT_EQ(payload, text);
    }
  }
  std::vector<uint8_t> close;
  ASSERT_TRUE(ends_[1].path->SealClose(close, 4));
  ASSERT_TRUE(ends_[1].Send(close, relay_.ListenAddress()));
  ASSERT_TRUE(ends_[0].Receive(type, payload));
  EXPECT_EQ(type, RelayPacketType::close);
  // Three rounds of two data packets plus one close make 7; the three hellos are not counted as
  // forwarded.
  EXPECT_EQ(relay_.Stats().forwarded, 7u);
  EXPECT_EQ(relay_.EndAddress(session_, 0).Port(), ends_[0].socket.LocalPort());
}

// Both ends fire bursts at once, so one read of the relay holds packets for both: each end gets
// exactly the other's packets, whole and in order.
TEST_P(RelayServerTest, InterleavedBurstsReachTheOtherEndInOrder) {
  Hello();
  constexpr int kEach = 150;
  for (int i = 0; i < kEach; ++i) {
    for (uint8_t from = 0; from < 2; ++from) {
      // Text i carries i * 7 filler bytes, so neighbours differ in size and a packet cut or joined
      // at the wrong place would not match. The longest is "client 149" with 1043 fillers, 1053
      // bytes, which leaves room in the buffer for what sealing adds.
      const std::string text = std::string(from == 0 ? "client " : "host ") + std::to_string(i) +
                               std::string(static_cast<size_t>(i) * 7, 'x');
      uint8_t buffer[1564];
      size_t length = 0;
      ASSERT_TRUE(ends_[from].path->SealData(reinterpret_cast<const uint8_t*>(text.data()),
                                             text.size(), buffer, sizeof(buffer), length, 3));
      // No end reads until all 300 packets are sent, which lets them pile up at the relay.
      ASSERT_TRUE(ends_[from].socket.SendTo(buffer, length, relay_.ListenAddress()));
    }
  }
  for (uint8_t to = 0; to < 2; ++to) {
    for (int i = 0; i < kEach; ++i) {
      // The texts are rebuilt from the receiver's side: end 1 expects the client's, end 0 the
      // host's.
      const std::string expected = std::string(to == 1 ? "client " : "host ") + std::to_string(i) +
                                   std::string(static_cast<size_t>(i) * 7, 'x');
      RelayPacketType type;
      std::string payload;
      // The failure message shows 12 characters, enough for the sender and index without the
      // filler.
      ASSERT_TRUE(ends_[to].Receive(type, payload)) << expected.substr(0, 12);
      ASSERT_EQ(payload, expected);
    }
  }
  EXPECT_EQ(relay_.Stats().forwarded, 2u * kEach);
  EXPECT_EQ(relay_.Stats().dropped, 0u);
}

// Forged tags and replays inside bursts from both ends, so that the relay checks them in the
// same reads (and vector lanes) as good packets: each end gets exactly the other's good packets,
// in order, and nothing else.
TEST_P(RelayServerTest, DropsForgedAndReplayedPacketsAmidABurst) {
  Hello();
  constexpr int kEach = 120;
  // Builds the same text for sender and checker. Lengths cycle with i % 9 from no filler to 1200
  // bytes, so good and bad packets of mixed sizes stand side by side.
  auto text = [](uint8_t from, int i) {
    return std::string(from == 0 ? "client " : "host ") + std::to_string(i) +
           std::string(static_cast<size_t>(i % 9) * 150, 'y');
  };
  size_t bad = 0;
  for (int i = 0; i < kEach; ++i) {
    for (uint8_t from = 0; from < 2; ++from) {
      const std::string t = text(from, i);
      uint8_t buffer[1564];
      size_t length = 0;
      ASSERT_TRUE(ends_[from].path->SealData(reinterpret_cast<const uint8_t*>(t.data()), t.size(),
                                             buffer, sizeof(buffer), length, 3));
      // Adding `from` staggers the forgeries: the client's fall on i = 3, 10, 17 and the host's on
      // i = 2, 9, 16, so a forged packet sits beside a good one from the other end.
      const bool forged = (i + from) % 7 == 3;
      if (forged) {
        buffer[length - 1] ^= 0x80;
        ++bad;
      }
      ASSERT_TRUE(ends_[from].socket.SendTo(buffer, length, relay_.ListenAddress()));
      // Only good packets are repeated, as a forged one would be dropped for its tag and say
      // nothing about replays. The host's packet 16 matches i % 11 == 5 but is forged, so it is
      // not sent twice.
      if (!forged && i % 11 == 5) { // the same packet again, right behind it
        ASSERT_TRUE(ends_[from].socket.SendTo(buffer, length, relay_.ListenAddress()));
        ++bad;
      }
    }
  }
  size_t good = 0;
  for (uint8_t to = 0; to < 2; ++to) {
    for (int i = 0; i < kEach; ++i) {
      // Must mirror the sender's forging rule, with `to ^ 1` as the sender; a skipped index is one
      // that must not arrive.
      if ((i + (to ^ 1)) % 7 == 3)
        continue;
      RelayPacketType type;
      std::string payload;
      ASSERT_TRUE(ends_[to].Receive(type, payload)) << i;
      ASSERT_EQ(payload, text(to ^ 1, i));
      ++good;
    }
    Address from;
    uint8_t buffer[1564];
    // The short wait catches a replay or forgery that slipped through after the last good packet.
    EXPECT_LE(ends_[to].socket.RecvFrom(buffer, sizeof(buffer), from, 200), 0) << "one too many";
  }
  // Of 240 packets 34 are forged, so 206 are good; 18 replays bring the bad ones to 52.
  EXPECT_EQ(relay_.Stats().forwarded, good);
  EXPECT_EQ(relay_.Stats().dropped, bad);
}

TEST_P(RelayServerTest, DropsWhatARealRelayWould) {
  Hello();
  uint8_t buffer[1564];
  size_t length = 0;
  const uint8_t data[] = {1, 2, 3};
  ASSERT_TRUE(ends_[0].path->SealData(data, 3, buffer, sizeof(buffer), length, 3));
  std::vector<uint8_t> good(buffer, buffer + length);
  std::vector<uint8_t> tampered = good;
  tampered.back() ^= 1;
  // The tampered copy goes first and shares its sequence number with the good one. The good one
  // must still arrive, so a packet with a bad tag may not use up its number in the replay check.
  ASSERT_TRUE(ends_[0].Send(tampered, relay_.ListenAddress()));
  ASSERT_TRUE(ends_[0].Send(good, relay_.ListenAddress()));
  ASSERT_TRUE(ends_[0].Send(good, relay_.ListenAddress())); // replay
  // From an address that never said hello.
  UdpSocket other;
  Address local;
  local.Parse(GetParam(), 0);
  ASSERT_TRUE(other.Open(local.IsV6()).IsOk());
  ASSERT_TRUE(other.BindTo(local).IsOk());
  // Sealed afresh, so its tag and number are good and the sender's address is the one thing wrong
  // with it.
  ASSERT_TRUE(ends_[0].path->SealData(data, 3, buffer, sizeof(buffer), length, 3));
  ASSERT_TRUE(other.SendTo(buffer, length, relay_.ListenAddress()));

  RelayPacketType type;
  std::string payload;
  uint64_t sequence = 0;
  ASSERT_TRUE(ends_[1].Receive(type, payload, 7, &sequence));
  EXPECT_EQ(payload, std::string("\x01\x02\x03"));
  // Its hello's answer took 1; what was dropped before this packet took no number.
  EXPECT_EQ(sequence, 2u);
  Address from;
  EXPECT_LE(ends_[1].socket.RecvFrom(buffer, sizeof(buffer), from, 200), 0) << "only one forwarded";
  EXPECT_EQ(relay_.Stats().forwarded, 1u);
  // The three are the tampered copy, the replay and the packet from the unknown address.
  EXPECT_EQ(relay_.Stats().dropped, 3u);
}

// Each TEST_P runs once over IPv4 and once over IPv6; the parameter is both the relay's bind
// address and the ends' own.
INSTANTIATE_TEST_SUITE_P(Loopback, RelayServerTest, ::testing::Values("127.0.0.1", "::1"));

} // namespace
} // namespace Quorvane::Lab

namespace Quorvane::Lab {
namespace {

// Puts the command's own name in argv[0], so the tests list just the options.
int RunRelay(std::vector<const char*> args) {
  args.insert(args.begin(), "relay");
  return RunRelayCommand(static_cast<int>(args.size()), const_cast<char**>(args.data()));
}

// Each setup here has to be refused (2) or answered with help (0) before serving starts, since a
// relay that did start would keep this call from returning.
TEST(RelayCommand, RefusesBadSetups) {
  EXPECT_EQ(RunRelay({"--help"}), 0);
  EXPECT_EQ(RunRelay({}), 2) << "no sessions file";
  EXPECT_EQ(RunRelay({"--host", "0.0.0.0", "--sessions", "/dev/null"}), 2);
  EXPECT_EQ(RunRelay({"--sessions", "/nonexistent/sessions"}), 2);
  // A writable array, because mkstemp replaces the X's in place with the name it made.
  char path[] = "/tmp/relay-sessions-XXXXXX";
  int fd = mkstemp(path);
  ASSERT_GE(fd, 0);
  const char bad[] = "00112233 not-hex\n";
  // One less than sizeof leaves the terminating null out of the file.
  ASSERT_EQ(write(fd, bad, sizeof(bad) - 1), static_cast<ssize_t>(sizeof(bad) - 1));
  close(fd);
  EXPECT_EQ(RunRelay({"--sessions", path}), 2);
  unlink(path);
  EXPECT_EQ(RunRelay({"--control", "--sessions", "/dev/null"}), 2) << "two sources of sessions";
  EXPECT_EQ(RunRelay({"--control", "--cpu", "100000"}), 2) << "no such processor";
  EXPECT_EQ(RunRelay({"--control", "--cpu", "-3"}), 2);
}

// What a parent says to "relay --control": a session it adds is served under the very id and
// secret it sent, and a malformed request is answered "error" and not taken.
TEST(RelayCommand, ControlAddsSessionsAndAnswersEveryLine) {
  RelayServer relay;
  ASSERT_TRUE(relay.Start("127.0.0.1").IsOk());
  uint8_t id[16], secret[32];
  for (int i = 0; i < 16; ++i)
    id[i] = static_cast<uint8_t>(0x30 + i);
  for (int i = 0; i < 32; ++i)
    secret[i] = static_cast<uint8_t>(0xC0 ^ (i * 5));
  const std::string idHex = Transport::Encoding::HexEncode(id, 16);
  const std::string secretHex = Transport::Encoding::HexEncode(secret, 32);
  // Each bad request breaks one thing: 62 digits are a 31-byte secret, 30 digits a 15-byte id, and
  // "zz" keeps the length at 64 but is not hex. The plain stats comes before the valid add, while
  // all counters are still zero.
  struct Case {
    std::string request, answer;
  } cases[] = {
      {"add " + idHex + " " + secretHex.substr(0, 62), "error"},
      {"add " + idHex.substr(0, 30) + " " + secretHex, "error"},
      {"add " + idHex + " zz" + secretHex.substr(2), "error"},
      {"add " + idHex, "error"},
      {"stats now", "error"},
      {"remove " + idHex, "error"},
      {"", "error"},
      {"stats", "stats 0 0 0 0"},
      {"add " + idHex + " " + secretHex, "added " + idHex},
  };
  std::stringstream in, out;
  for (const Case& c : cases)
    in << c.request << '\n';
  // Returns when `in` runs out, so all answers are in `out` before they are compared.
  ServeRelayControl(relay, in, out);
  std::string line;
  for (const Case& c : cases) {
    ASSERT_TRUE(std::getline(out, line)) << c.request;
    EXPECT_EQ(line, c.answer) << c.request;
  }
  EXPECT_FALSE(std::getline(out, line)) << "one answer a request";

  End end;
  Address local;
  local.Parse("127.0.0.1", 0);
  ASSERT_TRUE(end.socket.Open(false).IsOk());
  ASSERT_TRUE(end.socket.BindTo(local).IsOk());
  // Built from the raw id and secret, not the hex, so an answered hello proves that the control
  // line was decoded to the same bytes.
  end.path = std::make_unique<RelayPath>(id, secret, 0, "127.0.0.1", relay.Port(), "", "");
  std::vector<uint8_t> hello;
  ASSERT_TRUE(end.path->SealHello(hello, 1));
  ASSERT_TRUE(end.Send(hello, relay.ListenAddress()));
  RelayPacketType type;
  std::string payload;
  ASSERT_TRUE(end.Receive(type, payload)) << "the added session's hello is answered";
  EXPECT_EQ(type, RelayPacketType::hello);
  std::stringstream ask("stats\n"), answer;
  ServeRelayControl(relay, ask, answer);
  // Only the start is compared: one hello, nothing forwarded, nothing dropped. The fourth number
  // varies from run to run.
  EXPECT_EQ(answer.str().rfind("stats 1 0 0 ", 0), 0u) << answer.str();
}

} // namespace
} // namespace Quorvane::Lab
