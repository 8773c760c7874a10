// The path race on the simulated network: punching through NATs of either kind and over lossy or
// cut direct paths, in simulated time. The relay and the QUIC connections are scripted
// (RaceFakes.h); what is real here is the race's own loop, the punch and the addressing.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <optional>
#include <string>

#include "transport/ice/LogCapture.h"
#include "transport/ice/PathRace.h"
#include "transport/ice/RaceFakes.h"
#include "transport/net/testing/SimNetwork.h"

namespace Quorvane::Transport::Ice {
namespace {

using Net::Address;
using Transport::Testing::SimClock;
using Transport::Testing::SimNetwork;
using Transport::Testing::SimSocket;
using NatKind = SimNetwork::NatKind;

Address At(const std::string& ip, uint16_t port) {
  Address a;
  a.Parse(ip, port);
  return a;
}

const Address kStun = At("198.51.100.1", 3478);
const Address kRelay = At("198.51.100.9", 3479);

// One end of the race: a host's socket, behind a NAT or not, which learns its reflexive address
// from a STUN stand-in the way the real gathering does (the NAT maps it on the way there).
struct End {
  std::string ip;
  std::optional<NatKind> nat;
  std::unique_ptr<SimSocket> socket;

  void Open(SimNetwork& network, const std::string& publicIp) {
    if (nat)
      network.AddNat(ip, publicIp, *nat);
    socket = network.Open(ip);
    const uint8_t hello = 0;
    socket->SendTo(&hello, 1, kStun);
  }
  Transport::Candidate Reflexive(const SimNetwork& network) const {
    const Address seen = nat ? network.MappedAddress(socket->Local(), kStun) : socket->Local();
    return Transport::Candidate{CandidateKind::reflexive, seen.IpText(), seen.Port(), 0};
  }
};

struct RaceCase {
  const char* name;
  std::optional<NatKind> clientNat, hostNat;
  double directLoss; // each way between the two ends' networks
  PathKind expected;
};

class PathRaceSimTest : public ::testing::TestWithParam<RaceCase> {
protected:
  PathRaceSimTest() {
    uint8_t id[16], key[32];
    std::memset(id, 0x11, sizeof id);
    std::memset(key, 0x22, sizeof key);
    binding_ = std::make_shared<RaceBinding>(id, key);
    hostKeys_.Derive(binding_->SessionId(), binding_->Key(), 1);
    network_.SetDefaultLink({.delayMs = 15});
  }

  Result<RaceOutcome> RunRace(const RaceCase& c) {
    client_.nat = c.clientNat;
    host_.nat = c.hostNat;
    client_.Open(network_, "203.0.113.1");
    host_.Open(network_, "203.0.113.2");
    network_.Deliver();
    const Transport::Candidate clientCandidate = client_.Reflexive(network_);
    const Transport::Candidate hostCandidate = host_.Reflexive(network_);
    for (const auto& [from, to] : {std::pair{client_.ip, std::string("203.0.113.2")},
                                   std::pair{host_.ip, std::string("203.0.113.1")}}) {
      network_.SetLink(from, to, {.delayMs = 15, .loss = c.directLoss});
      network_.SetLink(from, hostCandidate.ip, {.delayMs = 15, .loss = c.directLoss});
      network_.SetLink(from, clientCandidate.ip, {.delayMs = 15, .loss = c.directLoss});
    }
    // The host punches towards the client's published address, on the same simulated time.
    Puncher hostPuncher(host_.socket.get(), At(clientCandidate.ip, clientCandidate.port),
                        &hostKeys_);
    network_.DriveTimeOnWait(clock_, [&] {
      uint8_t buffer[2048];
      Address from;
      for (ptrdiff_t n; (n = host_.socket->RecvFrom(buffer, sizeof buffer, from, 0)) > 0;)
        hostPuncher.OnPacket(from, buffer, static_cast<size_t>(n));
      hostPuncher.Tick(clock_.NowMs());
    });

    PathRaceInputs in;
    in.driver = &driver_;
    in.io = &io_;
    in.socket = client_.socket.get();
    in.binding = binding_;
    in.preference = std::make_shared<Pref::PathPreference>(PathPreferenceMode::automatic);
    std::memcpy(in.sessionId, binding_->SessionId(), 16);
    in.traceId = "S";
    in.clock = &clock_;
    in.relay.present = 1;
    in.relay.host = kRelay.IpText();
    in.relay.port = kRelay.Port();
    in.relay.name = "alpha";
    in.relay.secret.fill(0x33);
    PathRace race(std::move(in));
    race.AddRemoteCandidate(hostCandidate);
    startMs_ = clock_.NowMs();
    return race.Run();
  }

  Testing::LogCapture log_;
  SimClock clock_;
  SimNetwork network_{clock_, 7};
  End client_{"10.0.0.2", {}, nullptr};
  End host_{"192.168.1.20", {}, nullptr};
  std::shared_ptr<const RaceBinding> binding_;
  PunchKeys hostKeys_;
  Testing::FakeDriver driver_;
  Testing::NullIo io_;
  uint64_t startMs_ = 0;
};

TEST_P(PathRaceSimTest, WinnerFollowsWhatTheNetworkLetsThrough) {
  const RaceCase& c = GetParam();
  auto outcome = RunRace(c);
  ASSERT_TRUE(outcome.Ok()) << outcome.GetStatus().detail;
  EXPECT_EQ(outcome->pathKind, c.expected);
  const uint64_t took = clock_.NowMs() - startMs_;
  if (c.expected == PathKind::direct) {
    EXPECT_EQ(Testing::LogCapture::Count("punch summary won=direct punch=punched"), 1u);
    EXPECT_LT(took, 700u) << "a punched path wins within the hold";
    // The direct winner keeps the relay as its standby.
    EXPECT_TRUE(outcome->standbyRelay);
  } else {
    // The relay is taken once the hold for a direct path runs out, not before, and not at the
    // end of the whole budget.
    EXPECT_EQ(Testing::LogCapture::Count("direct hold expired after"), 1u);
    EXPECT_GE(took, 700u);
    EXPECT_LT(took, 3000u);
    ASSERT_TRUE(outcome->relayPath);
    EXPECT_EQ(outcome->peer, kRelay);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Sim, PathRaceSimTest,
    ::testing::Values(
        RaceCase{"both_public", {}, {}, 0.0, PathKind::direct},
        RaceCase{"host_behind_cone", {}, NatKind::addressRestricted, 0.0, PathKind::direct},
        RaceCase{"both_behind_cones", NatKind::addressRestricted, NatKind::addressRestricted, 0.0,
                 PathKind::direct},
        RaceCase{"lossy_direct", NatKind::addressRestricted, {}, 0.3, PathKind::direct},
        // The host's probes come from a port of their own, which the public client answers.
        RaceCase{"host_behind_symmetric", {}, NatKind::symmetric, 0.0, PathKind::direct},
        // Probes towards the published address meet a mapping made for the STUN server alone.
        RaceCase{"client_behind_symmetric", NatKind::symmetric, {}, 0.0, PathKind::relay_udp},
        // An address-restricted cone lets the symmetric side's fresh port in (same address).
        RaceCase{"symmetric_against_cone", NatKind::addressRestricted, NatKind::symmetric, 0.0,
                 PathKind::direct},
        RaceCase{"both_behind_symmetric", NatKind::symmetric, NatKind::symmetric, 0.0,
                 PathKind::relay_udp},
        RaceCase{"direct_cut", {}, {}, 1.0, PathKind::relay_udp}),
    [](const ::testing::TestParamInfo<RaceCase>& info) { return std::string(info.param.name); });

} // namespace
} // namespace Quorvane::Transport::Ice
