/*
 * Runs the race on real loopback sockets in real time, with fake QUIC connections whose outcome is
 * scripted by the remote port, and also checks the reason text given for a path. A test binds its
 * sockets, fills the driver's byPort table, builds the inputs and calls Run on its own thread,
 * while a PunchingPeer thread, where there is one, answers punches. It then judges the result from
 * the outcome, the abort reasons in the driver, the shared preference and the captured log lines.
 * Scripts must be in place before Run, since the attempts start there.
 */
#include "transport/ice/PathRace.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "lab/relay/RelayServer.h"
#include "transport/base/Clock.h"
#include "transport/ice/LogCapture.h"
#include "transport/ice/RaceFakes.h"

namespace Quorvane::Transport::Ice {
namespace PathRaceTestLocal {
namespace {

using Net::Address;
using Net::UdpSocket;
using Testing::FakeConnection;
using Testing::FakeDriver;
using Testing::LogCapture;
using Testing::NullIo;
using Testing::Script;

// The result of Parse is not checked, as the address is a fixed literal. Port 0 is allowed and
// leaves the choice of port to the system when binding.
Address Loopback(uint16_t port) {
  Address a;
  a.Parse("127.0.0.1", port);
  return a;
}

// Binds to a free port picked by the system, so callers must read it back with LocalPort. The
// checks are EXPECT because gtest's ASSERT macros cannot be used in a function that returns a
// value; after a failure the test goes on with an unusable socket.
UdpSocket OpenLoopback() {
  UdpSocket s;
  EXPECT_TRUE(s.Open(false).IsOk());
  EXPECT_TRUE(s.BindTo(Loopback(0)).IsOk());
  return s;
}

// The far end of a direct path: answers and sends punch probes with the host's keys.
class PunchingPeer {
public:
  // The race's socket must be bound before this is built, as its port is fixed here for good. The
  // thread starts in the constructor's body, when the members it uses already exist.
  PunchingPeer(const RaceBinding& binding, uint16_t racePort) : socket_(OpenLoopback()) {
    // Derived before the thread starts, because the puncher only gets a pointer to the keys. Both
    // ends work from the same binding, so a peer built from another one could not punch through to
    // the race.
    keys_.Derive(binding.SessionId(), binding.Key(), 1);
    thread_ = std::thread([this, racePort] {
      Puncher puncher(&socket_, Loopback(racePort), &keys_);
      uint8_t buffer[2048];
      while (!stop_.load()) {
        Address from;
        // The short wait brings the loop back to Tick and stop_ even when no packet comes; a wait
        // without an end would leave the destructor stuck in join.
        const ptrdiff_t n = socket_.RecvFrom(buffer, sizeof buffer, from, 5);
        if (n > 0)
          puncher.OnPacket(from, buffer, static_cast<size_t>(n));
        // Ticks on the real steady clock, whatever clock the race was given, so this peer only
        // suits races whose time runs at the real pace.
        puncher.Tick(SteadyNowMs());
      }
    });
  }
  // The flag has to be set before the join or the loop would not end. The join has to come before
  // the members go, since the thread uses the socket and the keys, and destroying a joinable
  // std::thread terminates the process.
  ~PunchingPeer() {
    stop_.store(true);
    thread_.join();
  }
  // Used twice by a test: as the key of the peer's script in byPort and as the port of the
  // candidate it publishes.
  uint16_t Port() const { return socket_.LocalPort(); }

private:
  UdpSocket socket_;
  PunchKeys keys_;
  std::atomic<bool> stop_{false};
  std::thread thread_; // owned: joined by the destructor
};

// Every test gets fresh sockets, driver and binding. The race only borrows the socket, driver and
// io, which works because a race is local to the test body and ends before the fixture does.
class PathRaceTest : public ::testing::Test {
protected:
  void SetUp() override {
    socket_ = OpenLoopback();
    relayA_ = OpenLoopback();
    relayB_ = OpenLoopback();
    relayC_ = OpenLoopback();
    uint8_t id[16], key[32];
    std::memset(id, 0x11, sizeof id);
    std::memset(key, 0x22, sizeof key);
    binding_ = std::make_shared<RaceBinding>(id, key);
  }

  // Describes a relay at the socket's own port, so the driver finds the matching script. The
  // present flag is set because the race looks at it for the main entry.
  static Rendezvous::RelayInfo Relay(const UdpSocket& s, const char* name) {
    Rendezvous::RelayInfo r;
    r.present = 1;
    r.host = "127.0.0.1";
    r.port = s.LocalPort();
    r.name = name;
    r.secret.fill(0x33);
    return r;
  }

  // Makes a new preference at each call, so a loop over cases does not see the winner of the case
  // before. The fixture keeps a share of it, since the inputs are moved into the race and the test
  // still wants to read what was recorded. Direct attempts are off for the two relay modes and on
  // for the others.
  PathRaceInputs Inputs(PathPreferenceMode mode, uint32_t budgetMs = 3000) {
    PathRaceInputs in;
    in.driver = &driver_;
    in.io = &io_;
    in.socket = &socket_;
    in.binding = binding_;
    preference_ = std::make_shared<Pref::PathPreference>(mode);
    in.preference = preference_;
    std::memcpy(in.sessionId, binding_->SessionId(), 16);
    in.traceId = "T";
    in.budgetMs = budgetMs;
    in.directDisabled = mode == PathPreferenceMode::relay || mode == PathPreferenceMode::relay_tcp;
    return in;
  }

  // The kind can be overridden to offer the race candidates it should not try, at an address that
  // would otherwise be valid.
  static Transport::Candidate Reflexive(uint16_t port,
                                        CandidateKind kind = CandidateKind::reflexive) {
    return Transport::Candidate{kind, "127.0.0.1", port, 0};
  }

  LogCapture log_;
  // Nothing reads from the three relay sockets. They hold a distinct port each, which tells the
  // scripted relay connections apart.
  UdpSocket socket_, relayA_, relayB_, relayC_;
  std::shared_ptr<const RaceBinding> binding_;
  FakeDriver driver_;
  NullIo io_;
  std::shared_ptr<Pref::PathPreference> preference_;
};

TEST_F(PathRaceTest, DirectBeatsAReadyRelayDuringTheHold) {
  PunchingPeer peer(*binding_, socket_.LocalPort());
  // The relay is ready at once and the direct path about 100 ms later, well inside the 700 ms
  // hold. A race that took the first ready attempt would pick the relay here.
  driver_.byPort[relayA_.LocalPort()] = {0, ErrorCode::ok};
  driver_.byPort[peer.Port()] = {100, ErrorCode::ok};
  PathRaceInputs in = Inputs(PathPreferenceMode::automatic);
  in.relay = Relay(relayA_, "alpha");
  PathRace race(std::move(in));
  race.AddRemoteCandidate(Reflexive(peer.Port()));

  auto outcome = race.Run();
  ASSERT_TRUE(outcome.Ok()) << outcome.GetStatus().detail;
  EXPECT_EQ(outcome->pathKind, PathKind::direct);
  EXPECT_EQ(outcome->reason, "as_requested");
  // The race records its decision in the preference the session goes on with.
  EXPECT_EQ(preference_->Summary("T"), "preference=auto actual=direct reason=as_requested tr=T");
  // The losing relay is kept as the standby, marked so.
  ASSERT_TRUE(outcome->standbyRelay);
  EXPECT_TRUE(outcome->standbyRelay->Standby());
  EXPECT_TRUE(outcome->standbyQuic);
  EXPECT_FALSE(outcome->relayPath);
  EXPECT_EQ(LogCapture::Count("holding 700ms for a direct candidate"), 1u);
  EXPECT_EQ(LogCapture::Count("race won path=direct"), 1u);
  EXPECT_EQ(LogCapture::Count("standby=relay standbyRelay=alpha"), 1u);
  EXPECT_EQ(LogCapture::Count("punch summary won=direct punch=punched"), 1u);
}

// The steady clock under another name: the race must hand its own clock, whichever it is, to the
// QUIC of every attempt, or a race on simulated time would mix two time lines.
struct NamedClock final : Clock {
  // Gives the same time as SteadyClock, so the punching peer and the race still agree on the pace;
  // only the object's address differs.
  uint64_t NowNs() const override { return SteadyClock().NowNs(); }
};

TEST_F(PathRaceTest, EveryAttemptRunsOnTheRacesClock) {
  PunchingPeer peer(*binding_, socket_.LocalPort());
  driver_.byPort[relayA_.LocalPort()] = {0, ErrorCode::ok};
  driver_.byPort[peer.Port()] = {0, ErrorCode::ok};
  NamedClock clock;
  PathRaceInputs in = Inputs(PathPreferenceMode::automatic);
  in.relay = Relay(relayA_, "alpha");
  in.clock = &clock;
  PathRace race(std::move(in));
  race.AddRemoteCandidate(Reflexive(peer.Port()));
  ASSERT_TRUE(race.Run().Ok());
  ASSERT_EQ(driver_.clocks.size(), 2u); // the relay's and the direct path's
  // Compared by address, since the readings of the two clocks could not tell them apart.
  for (const Clock* c : driver_.clocks)
    EXPECT_EQ(c, &clock);
}

TEST_F(PathRaceTest, ARelayWithoutAnyDirectCandidateIsHeldThenTaken) {
  driver_.byPort[relayA_.LocalPort()] = {0, ErrorCode::ok};
  PathRaceInputs in = Inputs(PathPreferenceMode::automatic);
  // Shortened from the default 700 ms. The relay is ready at once, yet it must wait out the 200 ms
  // although no candidate was added, because one could still arrive from another thread.
  in.holdMs = 200;
  in.relay = Relay(relayA_, "");
  PathRace race(std::move(in));
  const uint64_t start = SteadyNowMs();
  auto outcome = race.Run();
  ASSERT_TRUE(outcome.Ok());
  EXPECT_GE(SteadyNowMs() - start, 200u);
  EXPECT_EQ(outcome->pathKind, PathKind::relay_udp);
  ASSERT_TRUE(outcome->relayPath);
  EXPECT_FALSE(outcome->relayPath->Standby());
  EXPECT_FALSE(outcome->standbyRelay);
  EXPECT_EQ(LogCapture::Count("direct hold expired after"), 1u);
  // The space after the dash makes it match as the whole value, so a relay name that starts with a
  // dash would not count.
  EXPECT_EQ(LogCapture::Count("standby=none standbyRelay=- "), 1u);
  EXPECT_EQ(LogCapture::Count("punch=no-candidate relay=won"), 1u);
}

// The candidate at port 40000 would make a second attempt if it were not ignored, so one attempt
// proves that only the relay was tried. For relay_tcp the UDP relay still wins, and the reason
// then says that the TCP wish was not met.
TEST_F(PathRaceTest, RelayPreferencesNeverStartDirectAttempts) {
  struct Case {
    PathPreferenceMode mode;
    const char* reason;
  } cases[] = {{PathPreferenceMode::relay, "as_requested"},
               {PathPreferenceMode::relay_tcp, "tcp_connect_timeout"}};
  for (const Case& c : cases) {
    FakeDriver driver;
    driver.byPort[relayA_.LocalPort()] = {0, ErrorCode::ok};
    PathRaceInputs in = Inputs(c.mode);
    in.driver = &driver;
    in.relay = Relay(relayA_, "");
    PathRace race(std::move(in));
    race.AddRemoteCandidate(Reflexive(40000));
    auto outcome = race.Run();
    ASSERT_TRUE(outcome.Ok());
    EXPECT_EQ(outcome->pathKind, PathKind::relay_udp);
    EXPECT_EQ(outcome->reason, c.reason);
    EXPECT_EQ(race.Attempts().size(), 1u);
    EXPECT_EQ(preference_->Summary("T"), std::string("preference=") + PathPreferenceName(c.mode) +
                                             " actual=relay-udp reason=" + c.reason + " tr=T");
  }
  // Counted over both cases: with direct attempts off there is nothing to hold for, and a ready
  // relay is taken straight away.
  EXPECT_EQ(LogCapture::Count("holding"), 0u);
}

// Alpha wins at once while beta and gamma, scripted at 5000, are still trying when the race ends.
// Beta becomes the standby because it is listed first, without having to be established, and gamma
// is aborted. Alpha is also in the list a second time and must not become its own standby.
TEST_F(PathRaceTest, SecondRelayIsStandbyAndAThirdIsSurplus) {
  driver_.byPort[relayA_.LocalPort()] = {0, ErrorCode::ok};
  driver_.byPort[relayB_.LocalPort()] = {5000, ErrorCode::ok};
  driver_.byPort[relayC_.LocalPort()] = {5000, ErrorCode::ok};
  PathRaceInputs in = Inputs(PathPreferenceMode::relay);
  in.relay = Relay(relayA_, "alpha");
  in.relays = {Relay(relayA_, "alpha"), Relay(relayB_, "beta"), Relay(relayC_, "gamma")};
  PathRace race(std::move(in));
  auto outcome = race.Run();
  ASSERT_TRUE(outcome.Ok());
  ASSERT_TRUE(outcome->relayPath);
  EXPECT_EQ(outcome->relayPath->Name(), "alpha");
  ASSERT_TRUE(outcome->standbyRelay);
  EXPECT_EQ(outcome->standbyRelay->Name(), "beta");
  EXPECT_TRUE(outcome->standbyRelay->Standby());
  EXPECT_EQ(driver_.made[relayC_.LocalPort()]->abortReason, "surplus relay");
  EXPECT_EQ(LogCapture::Count("standby=relay standbyRelay=beta"), 1u);
}

// The peer behind a relay that joined after the client's first flight: the relay dropped that
// flight, so the handshake completes only once the client repeats it. The relay itself answers
// the client's hello at once.
struct LateJoinConnection : AttemptConnection {
  // Borrowed from the connection parameters, not owned; the code that uses it allows for null.
  RelayPath* relay = nullptr;
  int resends = 0;
  int resendsAfterRelayAnswered = 0;

  Status Start(uint64_t) override { return Status::Ok(); }
  Status Flush(uint64_t) override { return Status::Ok(); }
  // Never closed and never failing, so an attempt with this connection can end only by being
  // established or by the race giving up.
  bool IsClosed() const override { return false; }
  // The peer behind the relay hears the first repeat sent after the relay has answered; one sent
  // before (a slow relay on a busy machine) reaches nobody.
  bool IsEstablished() const override { return resendsAfterRelayAnswered > 0; }
  ErrorCode VerifyError() const override { return ErrorCode::ok; }
  std::vector<Address> TakePeerMigrations() override { return {}; }
  void Abort(const char*) override {}
  void ReadMain(std::vector<uint8_t>&) override {}
};

struct LateJoinDriver : FakeDriver {
  // Hides the base class's table of the same name. The pointer does not own the connection: after
  // a won race it stays valid only as long as the outcome that holds the connection.
  LateJoinConnection* made = nullptr;
  // Replaces the scripted connection altogether, so byPort has no effect with this driver.
  std::unique_ptr<AttemptConnection> NewConnection(const ConnectionParams& params) override {
    auto c = std::make_unique<LateJoinConnection>();
    c->relay = params.relayPath;
    made = c.get();
    return c;
  }
};

// Opens what the relay sends, as the QUIC driver does, and counts the repeated first flights.
struct RelayOpeningIo : NullIo {
  // Opening the packet is what lets the relay path note that the relay has answered, which
  // ResendFirstFlight reads through LastReceiveMs. The payload itself is dropped. The cast is
  // valid only for connections made by LateJoinDriver.
  bool Receive(AttemptConnection& c, const uint8_t* data, size_t length, const Address&,
               uint64_t now) override {
    auto& late = static_cast<LateJoinConnection&>(c);
    const uint8_t* payload = nullptr;
    size_t payloadLength = 0;
    RelayPacketType type = RelayPacketType::data;
    return late.relay != nullptr &&
           late.relay->Open(data, length, payload, payloadLength, type, now);
  }
  void ResendFirstFlight(AttemptConnection& c, uint64_t) override {
    auto& late = static_cast<LateJoinConnection&>(c);
    ++late.resends;
    // Zero means nothing has come from the relay yet. If the answer arrives after the second
    // repeat, the first two raise only resends; the third makes it 3 and this counter 1, and the
    // connection then reports itself established.
    if (late.relay != nullptr && late.relay->LastReceiveMs() != 0)
      ++late.resendsAfterRelayAnswered;
  }
};

TEST_F(PathRaceTest, AClientRepeatsItsFirstFlightUntilThePeerBehindTheRelayAnswers) {
  Lab::RelayServer relay;
  ASSERT_TRUE(relay.Start("127.0.0.1").IsOk());
  uint8_t secret[32];
  std::memset(secret, 0x33, sizeof secret);
  // The relay must know the session under the same secret as the one in info, 32 bytes of 0x33, or
  // it could not accept the client's hello.
  relay.AddSession(binding_->SessionId(), secret);
  LateJoinDriver driver;
  RelayOpeningIo io;
  // A budget of 10 s instead of 3 leaves a slow machine time for the relay's answer and one more
  // repeat.
  PathRaceInputs in = Inputs(PathPreferenceMode::relay, 10000);
  in.driver = &driver;
  in.io = &io;
  Rendezvous::RelayInfo info;
  info.present = 1;
  info.host = "127.0.0.1";
  info.port = relay.Port();
  info.name = "lab";
  info.secret.fill(0x33);
  in.relay = info;
  PathRace race(std::move(in));
  auto outcome = race.Run();
  ASSERT_TRUE(outcome.Ok()) << outcome.GetStatus().detail;
  EXPECT_EQ(outcome->pathKind, PathKind::relay_udp);
  ASSERT_NE(driver.made, nullptr);
  // The relay's answer to the hello did not end the repeats: the first repeat after it is the
  // one the peer hears (repeats stopping at the answer would leave the race to time out). How
  // many went before the answer depends on how fast the relay answered.
  EXPECT_NE(outcome->relayPath->LastReceiveMs(), 0u);
  EXPECT_GE(driver.made->resends, 1);
  // Exactly one, because that repeat establishes the connection and the race ends without sending
  // another.
  EXPECT_EQ(driver.made->resendsAfterRelayAnswered, 1);
  EXPECT_GE(relay.Stats().hellos, 1u);
}

// A failed relay is never kept as the standby while another is ready or still trying.
TEST_F(PathRaceTest, StandbyIsAReadyOrTryingRelayBeforeAFailedOne) {
  // In the first case beta has failed and gamma is still trying, so gamma is kept. In the second
  // gamma is ready and goes before beta, which is listed earlier but still trying. In the third
  // both have failed: the earlier one, beta, is kept all the same, with its own failure as the
  // abort reason. An empty reason means the connection was not aborted.
  struct Case {
    Script beta, gamma;
    const char* standby;
    const char* betaAbort;
    const char* gammaAbort;
  } cases[] = {
      {{0, ErrorCode::cert_untrusted}, {5000, ErrorCode::ok}, "gamma", "surplus relay", ""},
      {{5000, ErrorCode::ok}, {0, ErrorCode::ok}, "gamma", "surplus relay", ""},
      {{0, ErrorCode::cert_untrusted},
       {0, ErrorCode::host_unreachable},
       "beta",
       "cert_untrusted",
       "surplus relay"},
  };
  for (const Case& c : cases) {
    FakeDriver driver;
    driver.byPort[relayA_.LocalPort()] = {0, ErrorCode::ok};
    driver.byPort[relayB_.LocalPort()] = c.beta;
    driver.byPort[relayC_.LocalPort()] = c.gamma;
    PathRaceInputs in = Inputs(PathPreferenceMode::relay);
    in.driver = &driver;
    in.relay = Relay(relayA_, "alpha");
    in.relays = {Relay(relayA_, "alpha"), Relay(relayB_, "beta"), Relay(relayC_, "gamma")};
    PathRace race(std::move(in));
    auto outcome = race.Run();
    ASSERT_TRUE(outcome.Ok());
    EXPECT_EQ(outcome->relayPath->Name(), "alpha");
    ASSERT_TRUE(outcome->standbyRelay) << c.standby;
    EXPECT_EQ(outcome->standbyRelay->Name(), c.standby);
    EXPECT_EQ(driver.made[relayB_.LocalPort()]->abortReason, c.betaAbort) << c.standby;
    EXPECT_EQ(driver.made[relayC_.LocalPort()]->abortReason, c.gammaAbort) << c.standby;
  }
}

TEST_F(PathRaceTest, CandidatesAreFilteredAndDeduplicated) {
  PunchingPeer peer(*binding_, socket_.LocalPort());
  driver_.byPort[peer.Port()] = {0, ErrorCode::ok};
  PathRace race(Inputs(PathPreferenceMode::automatic));
  // Five candidates go in and one attempt must come out: the lan and relay kinds, the text that is
  // no address and the repeated port each add nothing. No relay is configured, so the direct path
  // has to win by itself.
  race.AddRemoteCandidate(Reflexive(40001, CandidateKind::lan));
  race.AddRemoteCandidate(Reflexive(40002, CandidateKind::relay));
  race.AddRemoteCandidate(Transport::Candidate{CandidateKind::reflexive, "not-an-ip", 1, 0});
  race.AddRemoteCandidate(Reflexive(peer.Port()));
  race.AddRemoteCandidate(Reflexive(peer.Port()));
  auto outcome = race.Run();
  ASSERT_TRUE(outcome.Ok());
  EXPECT_EQ(outcome->pathKind, PathKind::direct);
  EXPECT_EQ(race.Attempts().size(), 1u);
  EXPECT_EQ(LogCapture::Count("punch summary won=direct punch=punched"), 1u);
  EXPECT_EQ(LogCapture::Count("relay=unavailable"), 1u);
}

// A shared certificate failure is reported as it is, and of two different ones the first attempt's
// is taken. As soon as one attempt failed for another reason, as in the last case, the race
// reports host_unreachable instead of blaming the certificate.
TEST_F(PathRaceTest, LostRaceCodeFollowsTheAttemptsFailures) {
  struct Case {
    ErrorCode a, b;
    ErrorCode want;
  } cases[] = {
      {ErrorCode::cert_untrusted, ErrorCode::cert_untrusted, ErrorCode::cert_untrusted},
      {ErrorCode::cert_revoked, ErrorCode::cert_expired, ErrorCode::cert_revoked},
      {ErrorCode::cert_untrusted, ErrorCode::host_unreachable, ErrorCode::host_unreachable},
  };
  for (const Case& c : cases) {
    FakeDriver driver;
    driver.byPort[relayA_.LocalPort()] = {0, c.a};
    driver.byPort[relayB_.LocalPort()] = {0, c.b};
    PathRaceInputs in = Inputs(PathPreferenceMode::relay);
    in.driver = &driver;
    in.relay = Relay(relayA_, "a");
    in.relays = {Relay(relayA_, "a"), Relay(relayB_, "b")};
    PathRace race(std::move(in));
    auto outcome = race.Run();
    ASSERT_FALSE(outcome.Ok());
    EXPECT_EQ(outcome.GetStatus().code, c.want) << ErrorCodeName(c.a) << "+" << ErrorCodeName(c.b);
    EXPECT_EQ(outcome.GetStatus().detail, "no candidate pair completed the race");
  }
}

// Having no attempts does not count as all of them having failed, since a candidate may still be
// added while the race runs. It therefore lasts the full 150 ms before it reports
// host_unreachable.
TEST_F(PathRaceTest, NothingToRaceWaitsForTheBudgetThenFails) {
  PathRaceInputs in = Inputs(PathPreferenceMode::automatic, 150);
  in.relays = {Relay(relayA_, "x")}; // a list without the main entry starts nothing
  PathRace race(std::move(in));
  const uint64_t start = SteadyNowMs();
  auto outcome = race.Run();
  ASSERT_FALSE(outcome.Ok());
  EXPECT_GE(SteadyNowMs() - start, 150u);
  EXPECT_EQ(outcome.GetStatus().code, ErrorCode::host_unreachable);
  EXPECT_EQ(LogCapture::Count("punch summary won=none punch=no-candidate relay=unavailable"), 1u);
  EXPECT_EQ(LogCapture::Count("race lost code=host_unreachable attempts=0"), 1u);
}

TEST_F(PathRaceTest, MissingInputsAreRefused) {
  PathRaceInputs in = Inputs(PathPreferenceMode::automatic);
  // Only the binding is taken away; the driver, io and socket stay set, so the refusal can come
  // from nothing else.
  in.binding.reset();
  PathRace race(std::move(in));
  auto outcome = race.Run();
  ASSERT_FALSE(outcome.Ok());
  EXPECT_EQ(outcome.GetStatus().code, ErrorCode::invalid_arg);
  EXPECT_EQ(outcome.GetStatus().detail, "race is missing a required component");
}

// Automatic is content with whichever path wins. Relay differs from relay_tcp as a wish, so a TCP
// relay that wins under it gets a reason of its own rather than "as_requested".
TEST(PathReasonTest, ReasonForEveryPreferenceAndWinner) {
  struct Case {
    PathPreferenceMode mode;
    PathKind winner;
    const char* reason;
  } cases[] = {
      {PathPreferenceMode::automatic, PathKind::relay_udp, "as_requested"},
      {PathPreferenceMode::direct, PathKind::direct, "as_requested"},
      {PathPreferenceMode::direct, PathKind::relay_udp, "direct_punch_failed"},
      {PathPreferenceMode::relay, PathKind::relay_udp, "as_requested"},
      {PathPreferenceMode::relay, PathKind::direct, "direct_won_race"},
      {PathPreferenceMode::relay_tcp, PathKind::relay_udp, "tcp_connect_timeout"},
      {PathPreferenceMode::relay_tcp, PathKind::direct, "direct_won_race"},
      {PathPreferenceMode::relay, PathKind::relay_tcp, "relay_won_race"},
  };
  for (const Case& c : cases) {
    Pref::PathPreference p(c.mode);
    EXPECT_STREQ(PathReason(&p, c.winner), c.reason);
  }
  // Without a preference there is no wish to depart from, so a null pointer is valid here.
  EXPECT_STREQ(PathReason(nullptr, PathKind::relay_udp), "as_requested");
}

} // namespace
} // namespace PathRaceTestLocal
} // namespace Quorvane::Transport::Ice
