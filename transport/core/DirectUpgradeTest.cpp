#include "transport/core/DirectUpgrade.h"

#include <gtest/gtest.h>

#include <array>
#include <mutex>
#include <string>
#include <vector>

#include "transport/base/Log.h"
#include "transport/core/FakeSessionConnection.h"
#include "transport/net/testing/SimNetwork.h"

namespace Quorvane::Transport {
namespace DirectUpgradeTestLocal {
namespace {

// A connection on its relay path that may move; records where it was asked to go. Its check of
// a path answers as ngtcp2's does: through a path event, not the query.
class MovableConnection : public FakeSessionConnection {
public:
  bool onRelay = true;
  bool canMigrate = true;
  bool validated = true;          // the check passes
  bool checkFails = false;        // the check fails (else, not validated: no answer at all)
  bool movesOnValidation = false; // ngtcp2 0.12 moves onto a path once it is validated
  bool probeAccepted = true;
  Net::Address probed, migratedTo, current;
  bool IsOnRelayPath() override { return onRelay; }
  bool CanMigrate() override { return canMigrate; }
  Net::Address CurrentPeer() override { return current; }
  bool ProbePath(const Net::Address& to) override {
    probed = to;
    if (!probeAccepted)
      return false;
    if (validated) {
      AddPathEvent({ConnectionPathEvent::validated, to});
      if (movesOnValidation) {
        current = to;
        onRelay = false;
      }
    } else if (checkFails) {
      AddPathEvent({ConnectionPathEvent::validationFailed, to});
    }
    return true;
  }
  bool IsPathValidated(const Net::Address&) override { return false; }
  bool MigrateTo(const Net::Address& to) override {
    migratedTo = current = to;
    onRelay = to == RelayAddress();
    return true;
  }
};

// Both ends on a simulated network with the same binding, on its clock: the test moves time in
// steps of 20 ms, ticking both ends and handing them what arrived.
struct Ends {
  std::array<uint8_t, 16> id{1, 2, 3};
  std::array<uint8_t, 32> key{9, 8, 7};
  Bind::SessionBinding binding{id.data(), key.data()};
  Testing::SimClock clock;
  Testing::SimNetwork network{clock};
  std::unique_ptr<Testing::SimSocket> clientSocket = network.Open("10.0.0.1", 5000);
  std::unique_ptr<Testing::SimSocket> hostSocket = network.Open("10.0.0.2", 6000);
  // Takes the STUN requests, never answers.
  std::unique_ptr<Testing::SimSocket> stunSocket = network.Open("10.0.0.3", 3478);
  DirectUpgrade client{Role::client, "trace", Ice::GatherConfig{"10.0.0.3", 3478, 500}};
  DirectUpgrade host{Role::host, "trace", Ice::GatherConfig{"10.0.0.3", 3478, 500}};
  MovableConnection clientConn, hostConn;
  LivenessTracker liveness;
  uint64_t now = 1000;
  bool hostAnswers = true;

  explicit Ends(bool clientBehindNat = false) {
    if (clientBehindNat) {
      network.AddNat("192.168.1.10", "203.0.113.5");
      clientSocket = network.Open("192.168.1.10", 5000);
    }
    Net::Address relay;
    relay.Parse("10.0.0.9", 9); // never sent to: the fake connection does the moving
    clientConn.SetRelayAddress(relay);
    client.Start(binding, now);
    host.Start(binding, now);
  }
  void Drain(Testing::SimSocket& socket, DirectUpgrade& upgrade) {
    uint8_t buffer[2048];
    Net::Address from;
    for (;;) {
      const ptrdiff_t n = socket.RecvFrom(buffer, sizeof buffer, from, 0);
      if (n <= 0)
        return;
      upgrade.OnPacket(socket, from, buffer, static_cast<size_t>(n), now);
    }
  }
  UpgradeResult Run(uint64_t ms) {
    UpgradeResult last;
    for (uint64_t end = now + ms; now < end; now += 20) {
      clock.SetNs(now * 1000000u);
      network.Deliver();
      for (const ConnectionPathEvent& event : clientConn.TakePathEvents())
        client.OnPathEvent(event);
      UpgradeResult r = client.Tick(*clientSocket, clientConn, liveness, now);
      if (r.outcome != UpgradeResult::nothing)
        return r;
      if (hostAnswers) {
        host.Tick(*hostSocket, hostConn, liveness, now);
        network.Deliver();
        Drain(*hostSocket, host);
      } else {
        while (hostSocket->Queued() != 0) { // lost on the floor
          uint8_t buffer[2048];
          Net::Address from;
          hostSocket->RecvFrom(buffer, sizeof buffer, from, 0);
        }
      }
      network.Deliver();
      Drain(*clientSocket, client);
    }
    return last;
  }
  // Where the host reaches the client: its own address, or the NAT's mapping of it.
  Net::Address ClientSeenAs() {
    const Net::Address mapped = network.MappedAddress(clientSocket->Local());
    return mapped.Empty() ? clientSocket->Local() : mapped;
  }
  void Exchange() {
    const Net::Address seen = ClientSeenAs();
    client.AddPeerCandidate({CandidateKind::reflexive, "10.0.0.2", 6000, 0}, false, now);
    host.AddPeerCandidate({CandidateKind::reflexive, seen.IpText(), seen.Port(), 0}, false, now);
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
  EXPECT_EQ(r.peer, e.hostSocket->Local());
  EXPECT_EQ(e.clientConn.migratedTo, e.hostSocket->Local());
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

// The client's STUN request opened a mapping on its NAT, which the host learns as its candidate;
// the client's own punch then lets the host's answers in, and the path is taken.
TEST(DirectUpgradeTest, PunchThroughTheClientsNat) {
  Ends e(true);
  e.Run(10100);
  ASSERT_EQ(e.client.CurrentStage(), DirectUpgrade::gathering);
  ASSERT_EQ(e.ClientSeenAs().IpText(), "203.0.113.5");
  e.Exchange();
  const UpgradeResult r = e.Run(5000);
  ASSERT_EQ(r.outcome, UpgradeResult::upgraded) << int(e.client.CurrentStage());
  EXPECT_EQ(r.peer, e.hostSocket->Local());
  EXPECT_EQ(e.network.Figures().unreachable, 0u);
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
    // The library moved the connection onto the path it validated: a failed probation takes it
    // back to the relay, reported as a fallback.
    Ends e;
    e.clientConn.movesOnValidation = true;
    e.Run(10100);
    e.Exchange();
    e.Run(600);
    ASSERT_EQ(e.client.CurrentStage(), DirectUpgrade::probation);
    e.hostAnswers = false;
    const UpgradeResult r = e.Run(600);
    EXPECT_EQ(r.outcome, UpgradeResult::fallback);
    EXPECT_STREQ(r.reason, "probation_gap");
    EXPECT_EQ(e.clientConn.migratedTo, e.clientConn.RelayAddress());
    EXPECT_TRUE(e.clientConn.onRelay);
    EXPECT_EQ(e.client.Failures(), 1u);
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
    bool probeAccepted, validated, checkFails;
    const char* reason;
    const char* stage;
  } cases[] = {
      {false, true, false, "reason=probe_refused", "stage=punching"},
      {true, false, false, "reason=path_validation_timed_out", "stage=validating"},
      {true, false, true, "reason=path_validation_failed", "stage=validating"},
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
    e.clientConn.checkFails = c.checkFails;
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
  EXPECT_EQ(e.client.PeerCandidatesDropped(), 1u); // the fifth, counted
  // A host takes candidates only while waiting, a client only while gathering.
  e.host.AddPeerCandidate({CandidateKind::reflexive, "127.0.0.1", 3000, 0}, false, e.now);
  EXPECT_EQ(e.host.PeerCandidateCount(), 1u);
}

} // namespace
} // namespace DirectUpgradeTestLocal
} // namespace Quorvane::Transport
