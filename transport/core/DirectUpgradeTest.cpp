#include "transport/core/DirectUpgrade.h"

#include <gtest/gtest.h>

#include <array>
#include <mutex>
#include <string>
#include <vector>

#include "transport/base/Log.h"
#include "transport/core/FakeSessionConnection.h"
#include "transport/net/WakePipe.h"

namespace Quorvane::Transport {
namespace {

// A connection on its relay path that may move; records where it was asked to go.
class MovableConnection : public FakeSessionConnection {
public:
  bool onRelay = true;
  bool canMigrate = true;
  bool validated = true;
  bool probeAccepted = true;
  Net::Address probed, migratedTo;
  bool IsOnRelayPath() override { return onRelay; }
  bool CanMigrate() override { return canMigrate; }
  bool ProbePath(const Net::Address& to) override {
    probed = to;
    return probeAccepted;
  }
  bool IsPathValidated(const Net::Address& to) override { return validated && to == probed; }
  bool MigrateTo(const Net::Address& to) override {
    migratedTo = to;
    onRelay = to == RelayAddress();
    return true;
  }
};

Net::UdpSocket LoopbackSocket() {
  Net::UdpSocket s;
  Net::Address local;
  EXPECT_TRUE(local.Parse("127.0.0.1", 0));
  EXPECT_TRUE(s.Open(false).ok());
  EXPECT_TRUE(s.BindTo(local).ok());
  return s;
}

Net::Address AddressOf(const Net::UdpSocket& s) {
  Net::Address a;
  a.Parse("127.0.0.1", s.LocalPort());
  return a;
}

// Both ends on loopback sockets with the same binding; the test moves every datagram by hand, on
// a clock of its own.
struct Ends {
  std::array<uint8_t, 16> id{1, 2, 3};
  std::array<uint8_t, 32> key{9, 8, 7};
  Bind::SessionBinding binding{id.data(), key.data()};
  Net::UdpSocket clientSocket = LoopbackSocket();
  Net::UdpSocket hostSocket = LoopbackSocket();
  Net::UdpSocket stunSocket = LoopbackSocket(); // takes the STUN requests, never answers
  DirectUpgrade client{Role::client, "trace",
                       Ice::GatherConfig{"127.0.0.1", stunSocket.LocalPort(), 500}};
  DirectUpgrade host{Role::host, "trace",
                     Ice::GatherConfig{"127.0.0.1", stunSocket.LocalPort(), 500}};
  MovableConnection clientConn, hostConn;
  LivenessTracker liveness;
  uint64_t now = 1000;
  bool hostAnswers = true;

  Ends() {
    Net::Address relay;
    relay.Parse("127.0.0.1", 9); // never sent to: the fake connection does the moving
    clientConn.SetRelayAddress(relay);
    client.Start(binding, now);
    host.Start(binding, now);
  }
  void Drain(Net::UdpSocket& socket, DirectUpgrade& upgrade) {
    uint8_t buffer[2048];
    Net::Address from;
    for (;;) {
      const ptrdiff_t n = socket.RecvFrom(buffer, sizeof buffer, from, 0);
      if (n <= 0)
        return;
      upgrade.OnPacket(socket, from, buffer, static_cast<size_t>(n), now);
    }
  }
  // Advances the clock in steps of 20 ms, ticking both ends and moving their datagrams.
  UpgradeResult Run(uint64_t ms) {
    UpgradeResult last;
    for (uint64_t end = now + ms; now < end; now += 20) {
      UpgradeResult r = client.Tick(clientSocket, clientConn, liveness, now);
      if (r.outcome != UpgradeResult::nothing)
        return r;
      if (hostAnswers) {
        host.Tick(hostSocket, hostConn, liveness, now);
        Net::PollReadable(nullptr, hostSocket.Fd(), 2);
        Drain(hostSocket, host);
      }
      Net::PollReadable(nullptr, clientSocket.Fd(), 2);
      Drain(clientSocket, client);
    }
    return last;
  }
  void Exchange() {
    Candidate c{CandidateKind::reflexive, "127.0.0.1", hostSocket.LocalPort(), 0};
    client.AddPeerCandidate(c, false, now);
    host.AddPeerCandidate({CandidateKind::reflexive, "127.0.0.1", clientSocket.LocalPort(), 0},
                          false, now);
  }
};

TEST(DirectUpgradeTest, BackoffGrowsThenStaysAtTwoMinutes) {
  const std::pair<uint32_t, uint64_t> table[] = {{0, 10000}, {1, 20000},  {2, 40000},
                                                 {3, 80000}, {4, 120000}, {9, 120000}};
  for (const auto& [failures, ms] : table)
    EXPECT_EQ(DirectUpgrade::BackoffMs(failures), ms) << failures;
}

TEST(DirectUpgradeTest, PunchValidateProbationThenDirectAndBackOnSilence) {
  Ends e;
  e.Run(9900);
  EXPECT_EQ(e.client.CurrentStage(), DirectUpgrade::waiting); // not before ten seconds
  e.Run(200);
  ASSERT_EQ(e.client.CurrentStage(), DirectUpgrade::gathering);
  e.Exchange();
  UpgradeResult r = e.Run(5000);
  ASSERT_EQ(r.outcome, UpgradeResult::upgraded) << int(e.client.CurrentStage());
  EXPECT_EQ(r.peer, AddressOf(e.hostSocket));
  EXPECT_EQ(e.clientConn.migratedTo, AddressOf(e.hostSocket));
  EXPECT_STREQ(r.reason, "probation_passed");

  // Sent but not heard for 500 ms: back to the relay, with the first back-off.
  e.liveness.NoteHeard(e.now);
  e.liveness.NoteSent(e.now + 1);
  e.hostAnswers = false;
  r = e.Run(1000);
  ASSERT_EQ(r.outcome, UpgradeResult::fallback);
  EXPECT_STREQ(r.reason, "direct_silent");
  EXPECT_EQ(e.clientConn.migratedTo, e.clientConn.RelayAddress());
  EXPECT_EQ(e.client.Failures(), 1u);
  EXPECT_EQ(e.client.NextAttemptMs(), e.now + 20000);
}

TEST(DirectUpgradeTest, FailuresGiveUpWithBackoff) {
  {
    // The peer stops answering on probation.
    Ends e;
    e.Run(10100);
    e.Exchange();
    e.Run(600); // punched, validated, on probation
    ASSERT_EQ(e.client.CurrentStage(), DirectUpgrade::probation);
    e.hostAnswers = false;
    e.Run(600);
    EXPECT_EQ(e.client.CurrentStage(), DirectUpgrade::waiting);
    EXPECT_EQ(e.client.Failures(), 1u);
    EXPECT_EQ(e.clientConn.migratedTo, Net::Address{});
  }
  {
    // Nobody sends candidates: the attempt ends after the gathering wait.
    Ends e;
    e.Run(10100);
    e.hostAnswers = false;
    e.Run(3100);
    EXPECT_EQ(e.client.CurrentStage(), DirectUpgrade::waiting);
    EXPECT_EQ(e.client.Failures(), 1u);
  }
  {
    // A connection without spare ids never starts; it is looked at again in two minutes.
    Ends e;
    e.clientConn.canMigrate = false;
    e.Run(10100);
    EXPECT_EQ(e.client.Attempts(), 0u);
    EXPECT_GE(e.client.NextAttemptMs(), e.now + 119000);
  }
}

std::mutex gLinesMutex;
std::vector<std::string> gLines; // guarded by gLinesMutex
void Sink(const char*, const char* message) {
  std::lock_guard<std::mutex> lock(gLinesMutex);
  gLines.emplace_back(message);
}

// The punch lands but the connection will not take the path: the attempt gives up for that
// reason, counts a failure and never moves the connection.
TEST(DirectUpgradeTest, ValidationGiveUps) {
  const struct {
    bool probeAccepted, validated;
    const char* reason;
    const char* stage;
  } cases[] = {
      {false, true, "reason=probe_refused", "stage=punching"},
      {true, false, "reason=path_validation_timed_out", "stage=validating"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.reason);
    {
      std::lock_guard<std::mutex> lock(gLinesMutex);
      gLines.clear();
    }
    Log::SetSink(&Sink);
    Ends e;
    e.clientConn.probeAccepted = c.probeAccepted;
    e.clientConn.validated = c.validated;
    e.Run(10100);
    e.Exchange();
    e.Run(3000); // past the punch and the two seconds of validation
    Log::SetSink(nullptr);
    EXPECT_EQ(e.client.CurrentStage(), DirectUpgrade::waiting);
    EXPECT_EQ(e.client.Failures(), 1u);
    EXPECT_EQ(e.clientConn.migratedTo, Net::Address{});
    EXPECT_NE(e.clientConn.probed, Net::Address{}); // the punch did land
    std::lock_guard<std::mutex> lock(gLinesMutex);
    size_t gaveUp = 0;
    for (const auto& line : gLines) {
      if (line.find("gave up") == std::string::npos)
        continue;
      ++gaveUp;
      EXPECT_NE(line.find(c.reason), std::string::npos) << line;
      EXPECT_NE(line.find(c.stage), std::string::npos) << line;
    }
    EXPECT_EQ(gaveUp, 1u);
  }
}

TEST(DirectUpgradeTest, PeerCandidatesAreFiltered) {
  Ends e;
  e.Run(10100);
  ASSERT_EQ(e.client.CurrentStage(), DirectUpgrade::gathering);
  // Relay, IPv6 on an IPv4 socket, names and port 0 are ignored; at most four are kept.
  e.client.AddPeerCandidate({CandidateKind::relay, "127.0.0.1", 1000, 0}, false, e.now);
  e.client.AddPeerCandidate({CandidateKind::reflexive, "::1", 1001, 0}, false, e.now);
  e.client.AddPeerCandidate({CandidateKind::reflexive, "localhost", 1002, 0}, false, e.now);
  e.client.AddPeerCandidate({CandidateKind::reflexive, "127.0.0.1", 0, 0}, false, e.now);
  EXPECT_EQ(e.client.PeerCandidateCount(), 0u);
  for (uint16_t p = 2000; p < 2005; ++p)
    e.client.AddPeerCandidate({CandidateKind::reflexive, "127.0.0.1", p, 0}, false, e.now);
  EXPECT_EQ(e.client.PeerCandidateCount(), 4u);
  // A host takes candidates only while waiting, a client only while gathering.
  e.host.AddPeerCandidate({CandidateKind::reflexive, "127.0.0.1", 3000, 0}, false, e.now);
  EXPECT_EQ(e.host.PeerCandidateCount(), 1u);
}

} // namespace
} // namespace Quorvane::Transport
