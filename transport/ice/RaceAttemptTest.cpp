/*
 * Drives the attempt functions step by step: a scripted connection and driver stand in for QUIC,
 * while punch probes and relay packets cross real loopback UDP sockets. A test puts an attempt
 * into the shared race context, sets the fake's fields, calls TickAttempt or HandleStrayProbe, and
 * then reads the attempt's state, the race's counters and the captured log. Times passed in are
 * plain numbers picked by the test, so no tick has to wait for a real deadline. The relay tests
 * add a lab relay server that answers the hello.
 */
#include "transport/ice/RaceAttempt.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "lab/relay/RelayServer.h"
#include "transport/ice/LogCapture.h"

namespace Quorvane::Transport::Ice {
namespace {

using Net::Address;
using Net::UdpSocket;
using Testing::LogCapture;

// A scripted QUIC connection; the test flips its fields between ticks.
struct FakeConnection : AttemptConnection {
  // A default-constructed Status counts as success, so an unscripted connection starts and flushes
  // without error.
  Status startStatus, flushStatus;
  bool closed = false, established = false;
  ErrorCode verifyError = ErrorCode::ok;
  std::vector<Address> migrations;
  std::vector<uint8_t> mainBytes;
  int flushes = 0;
  std::string abortReason;
  ConnectionParams params;

  Status Start(uint64_t) override { return startStatus; }
  Status Flush(uint64_t) override {
    ++flushes;
    return flushStatus;
  }
  bool IsClosed() const override { return closed; }
  bool IsEstablished() const override { return established; }
  ErrorCode VerifyError() const override { return verifyError; }
  // Moving into the returned vector leaves the member empty, which keeps the interface's rule that
  // each migration is reported once.
  std::vector<Address> TakePeerMigrations() override { return std::move(migrations); }
  void Abort(const char* reason) override { abortReason = reason; }
  // Bytes are handed out once, like a drained stream, so whatever the attempt still needs on a
  // later tick it must have kept itself.
  void ReadMain(std::vector<uint8_t>& out) override {
    out.insert(out.end(), mainBytes.begin(), mainBytes.end());
    mainBytes.clear();
  }
};

// The scripted statuses are copied into a connection when it is made, so changing them later
// affects only later connections. The pointers in made do not own anything: the attempt owns its
// connection, and an entry is usable only while that attempt keeps it.
struct FakeDriver : AttemptDriver {
  Status nextStart, nextFlush;
  std::vector<FakeConnection*> made;
  ProofStatus proof = ProofStatus::pending;
  ErrorCode proofCode = ErrorCode::binding_failed;

  std::unique_ptr<AttemptConnection> NewConnection(const ConnectionParams& params) override {
    auto c = std::make_unique<FakeConnection>();
    c->startStatus = nextStart;
    c->flushStatus = nextFlush;
    c->params = params;
    made.push_back(c.get());
    return c;
  }
  ProofStatus StepProof(AttemptProof& p, AttemptConnection&, uint64_t) override {
    // The interface requires code and why to be filled on failure; TickAttempt is expected to
    // carry both over to the attempt.
    if (proof == ProofStatus::failed) {
      p.code = proofCode;
      p.why = "binding mismatch";
    }
    // The cast works because ProofStatus takes its enumerator values from BindingProof.
    p.status = static_cast<uint8_t>(proof);
    return proof;
  }
  // Frames in these tests start with "QVAF".
  bool IsApplicationFrame(const uint8_t* d, size_t n) const override {
    return n >= 20 && std::memcmp(d, "QVAF", 4) == 0;
  }
};

class RaceAttemptTest : public ::testing::Test {
protected:
  void SetUp() override {
    Address lo;
    // Port 0 lets the system pick a free port, so the peer's address can only be built after its
    // bind, from LocalPort().
    lo.Parse("127.0.0.1", 0);
    ASSERT_TRUE(socket_.Open(false).IsOk());
    ASSERT_TRUE(socket_.BindTo(lo).IsOk());
    ASSERT_TRUE(peerSocket_.Open(false).IsOk());
    ASSERT_TRUE(peerSocket_.BindTo(lo).IsOk());
    peer_.Parse("127.0.0.1", peerSocket_.LocalPort());
    race_.driver = &driver_;
    race_.socket = &socket_;
    race_.traceId = "T1";
    uint8_t key[32];
    for (int i = 0; i < 16; ++i)
      race_.sessionId[i] = uint8_t(i);
    for (int i = 0; i < 32; ++i)
      key[i] = uint8_t(0x80 + i);
    auto binding = std::make_shared<RaceBinding>(race_.sessionId, key);
    race_.binding = binding;
    // Both ends derive from the same session id and key and differ only in the last argument: 0
    // for the race under test, 1 for the simulated peer. That is what lets a token from peerKeys_
    // pass the race's check while the race's own token does not.
    race_.punchKeys.Derive(binding->SessionId(), binding->Key(), 0);
    peerKeys_.Derive(binding->SessionId(), binding->Key(), 1);
  }

  // A direct attempt aimed at the peer socket, still punching.
  RaceAttempt& AddDirect(const Address& at) {
    auto a = std::make_unique<RaceAttempt>();
    a->kind = PathKind::direct;
    a->peer = a->published = at;
    a->puncher = std::make_unique<Puncher>(&socket_, at, &race_.punchKeys);
    race_.attempts.push_back(std::move(a));
    // The reference stays valid when more attempts are added, since growing the vector moves the
    // unique_ptrs and not the attempts they point to.
    return *race_.attempts.back();
  }
  // An attempt already connecting on a fake connection.
  RaceAttempt& AddConnecting() {
    RaceAttempt& a = AddDirect(peer_);
    a.state = AttemptState::binding; // any pre-QUIC state is replaced by StartQuic
    EXPECT_TRUE(StartQuic(race_, a, 100));
    return a;
  }
  // Needs an attempt on which StartQuic has already made a connection; the cast holds because
  // FakeDriver makes nothing but FakeConnection.
  FakeConnection& Conn(RaceAttempt& a) { return *static_cast<FakeConnection*>(a.quic.get()); }
  std::vector<uint8_t> PeerToken(uint8_t kind) {
    std::vector<uint8_t> p(18);
    BuildPunchToken(kind, peerKeys_.OwnToken(kind), p.data());
    return p;
  }

  // Members are destroyed in reverse order, so race_ goes before the driver and socket it points
  // to.
  UdpSocket socket_, peerSocket_;
  Address peer_;
  FakeDriver driver_;
  RaceContext race_;
  PunchKeys peerKeys_;
};

// Each row gets a fresh attempt, is ticked once, and must land in the expected state with the
// matching code and reason. A close with no certificate error gives host_unreachable, whereas a
// recorded certificate error takes precedence over it.
TEST_F(RaceAttemptTest, StateTableAfterQuicStarts) {
  struct Case {
    const char* name;
    Role role;
    bool closed, established;
    ErrorCode verify;
    ProofStatus proof;
    AttemptState expect;
    ErrorCode code;
    const char* why;
  } cases[] = {
      {"handshake running", Role::client, false, false, ErrorCode::ok, ProofStatus::pending,
       AttemptState::connecting, ErrorCode::ok, ""},
      {"proof pending", Role::client, false, true, ErrorCode::ok, ProofStatus::pending,
       AttemptState::binding, ErrorCode::ok, ""},
      {"client verified", Role::client, false, true, ErrorCode::ok, ProofStatus::verified,
       AttemptState::ready, ErrorCode::ok, ""},
      {"host verified waits for a frame", Role::host, false, true, ErrorCode::ok,
       ProofStatus::verified, AttemptState::bound, ErrorCode::ok, ""},
      {"proof failed", Role::client, false, true, ErrorCode::ok, ProofStatus::failed,
       AttemptState::failed, ErrorCode::binding_failed, "binding mismatch"},
      {"closed", Role::client, true, false, ErrorCode::ok, ProofStatus::pending,
       AttemptState::failed, ErrorCode::host_unreachable, "connection closed"},
      {"closed after a bad certificate", Role::client, true, false, ErrorCode::cert_untrusted,
       ProofStatus::pending, AttemptState::failed, ErrorCode::cert_untrusted, "connection closed"},
      {"certificate rejected", Role::client, false, false, ErrorCode::cert_untrusted,
       ProofStatus::pending, AttemptState::failed, ErrorCode::cert_untrusted,
       "certificate rejected"},
  };
  LogCapture log;
  for (const Case& c : cases) {
    race_.role = c.role;
    driver_.proof = c.proof;
    // Attempts pile up in the one race, so an attempt's index equals its row's index; the check
    // after the loop relies on this.
    RaceAttempt& a = AddConnecting();
    ASSERT_EQ(a.state, AttemptState::connecting) << c.name;
    FakeConnection& q = Conn(a);
    q.closed = c.closed;
    q.established = c.established;
    q.verifyError = c.verify;
    TickAttempt(race_, a, 200);
    EXPECT_EQ(a.state, c.expect) << c.name;
    EXPECT_EQ(a.code, c.code) << c.name;
    EXPECT_STREQ(a.why, c.why) << c.name;
    if (c.expect == AttemptState::failed) {
      // The connection is told the name of the error code, not the why text.
      EXPECT_EQ(q.abortReason, ErrorCodeName(c.code)) << c.name;
    }
  }
  // Two rows end with "connection closed", but only one of them has the code host_unreachable,
  // hence exactly one match.
  EXPECT_EQ(log.Count("attempt failed path=direct peer=" + peer_.ToString() +
                      " code=host_unreachable why=connection closed tr=T1"),
            1u);
  EXPECT_EQ(log.Count("attempt bound path=direct peer=" + peer_.ToString() + " side=host tr=T1"),
            1u);

  // Final states are not ticked any more.
  RaceAttempt& done = *race_.attempts[2];
  // Index 2 is the "client verified" row, which ended in ready. An unchanged flush count shows
  // that the tick left its connection alone.
  const int flushes = Conn(done).flushes;
  TickAttempt(race_, done, 300);
  EXPECT_EQ(Conn(done).flushes, flushes);
}

TEST_F(RaceAttemptTest, StartFailures) {
  driver_.nextStart = Status(ErrorCode::internal, "x");
  RaceAttempt& a = AddDirect(peer_);
  EXPECT_FALSE(StartQuic(race_, a, 1));
  EXPECT_EQ(a.state, AttemptState::failed);
  EXPECT_STREQ(a.why, "quic start");
  // Clearing the start error lets the second attempt get past Start, so that its failure comes
  // from the first flush.
  driver_.nextStart = Status();
  driver_.nextFlush = Status(ErrorCode::network, "y");
  RaceAttempt& b = AddDirect(peer_);
  EXPECT_FALSE(StartQuic(race_, b, 1));
  EXPECT_EQ(b.code, ErrorCode::network);
  EXPECT_STREQ(b.why, "quic first flush");
}

TEST_F(RaceAttemptTest, HostDropsBytesBeforeTheFirstFrame) {
  race_.role = Role::host;
  driver_.proof = ProofStatus::verified;
  RaceAttempt& a = AddConnecting();
  FakeConnection& q = Conn(a);
  q.established = true;
  TickAttempt(race_, a, 1);
  ASSERT_EQ(a.state, AttemptState::bound);
  const std::string junk = "xy";
  const std::string frame = "QVAF" + std::string(15, 'f'); // 19 bytes: not yet a header
  // The stream now holds 2 + 19 = 21 bytes. Offsets 0 and 1 have at least 20 bytes left but do not
  // begin with the marker; offset 2 does, but has only 19 left, so no header is recognised and the
  // attempt stays bound.
  q.mainBytes.assign(junk.begin(), junk.end());
  q.mainBytes.insert(q.mainBytes.end(), frame.begin(), frame.end());
  TickAttempt(race_, a, 2);
  EXPECT_EQ(a.state, AttemptState::bound);
  // One more byte makes the frame 20 bytes long. The proof's buffer must then start exactly at the
  // frame: the two junk bytes are gone, and the 19 kept from the previous tick are followed by the
  // new one.
  q.mainBytes = {'g'};
  TickAttempt(race_, a, 3);
  EXPECT_EQ(a.state, AttemptState::ready);
  EXPECT_EQ(std::string(a.proof.buffer.begin(), a.proof.buffer.end()), frame + "g");
}

TEST_F(RaceAttemptTest, DirectAttemptPunchesThenStartsQuic) {
  RaceAttempt& a = AddDirect(peer_);
  TickAttempt(race_, a, 1000);
  EXPECT_EQ(a.state, AttemptState::punching);
  EXPECT_TRUE(driver_.made.empty());
  const uint8_t probe[] = {1};
  ASSERT_TRUE(a.puncher->OnPacket(peer_, probe, 1)); // peer-seen, no answer yet
  // Having seen the peer is enough to start QUIC; the attempt does not wait for its own probe to
  // be answered. startedMs is the time of this tick, 1010, not of the first one.
  TickAttempt(race_, a, 1010);
  EXPECT_EQ(a.state, AttemptState::connecting);
  ASSERT_EQ(driver_.made.size(), 1u);
  EXPECT_EQ(driver_.made[0]->params.peer, peer_);
  EXPECT_EQ(driver_.made[0]->params.relayPath, nullptr);
  EXPECT_EQ(a.startedMs, 1010u);

  RaceAttempt& b = AddDirect(peer_);
  // The window's end is exclusive: the tick at 1000 keeps punching, and the one at exactly 1100
  // fails the attempt.
  b.puncher->SetWindowEnd(1100);
  TickAttempt(race_, b, 1000);
  TickAttempt(race_, b, 1100);
  EXPECT_EQ(b.state, AttemptState::failed);
  EXPECT_EQ(b.code, ErrorCode::host_unreachable);
  EXPECT_STREQ(b.why, "punch exhausted");
}

TEST_F(RaceAttemptTest, PeerMigrationMovesThePeer) {
  LogCapture log;
  RaceAttempt& a = AddConnecting();
  Address moved;
  moved.Parse("127.0.0.1", 4444);
  Address further;
  further.Parse("127.0.0.1", 5555);
  // Both moves arrive in one tick and are applied oldest first, so the log shows a chain, from
  // peer_ to 4444 and then 4444 to 5555. The peer ends at the last address, while published keeps
  // the one the attempt began with.
  Conn(a).migrations = {moved, further};
  TickAttempt(race_, a, 5);
  EXPECT_EQ(a.peer, further);
  EXPECT_EQ(a.published, peer_);
  EXPECT_EQ(race_.migrated, 2u);
  EXPECT_EQ(log.Count("attempt peer migrated path=direct from=" + peer_.ToString() +
                      " to=127.0.0.1:4444 tr=T1"),
            1u);
  EXPECT_EQ(log.Count("from=127.0.0.1:4444 to=127.0.0.1:5555"), 1u);
}

TEST_F(RaceAttemptTest, StrayProbesAdoptOnlyWithTheToken) {
  LogCapture log;
  Address stray;
  // The probes come from the peer socket's address while the attempt expects port 5, so the source
  // matches no attempt.
  stray.Parse("127.0.0.1", peerSocket_.LocalPort());
  Address published;
  published.Parse("127.0.0.1", 5); // nobody answers there
  RaceAttempt& a = AddDirect(published);

  const uint8_t legacy[] = {1};
  // Every one-byte probe is counted, but the log line appears once, so a flood of them cannot fill
  // the log.
  for (int i = 0; i < 10; ++i)
    EXPECT_FALSE(HandleStrayProbe(race_, legacy, 1, stray));
  EXPECT_EQ(race_.legacyStray, 10u);
  EXPECT_EQ(log.Count("form=legacy adopted=no reason=unauthenticated tr=T1"), 1u);

  auto own = std::vector<uint8_t>(18);
  // This token is built with the race's own keys, as if its own probe had been echoed back. It
  // must fail the tag check, otherwise a reflected packet could redirect the attempt.
  BuildPunchToken(kPunchProbe, race_.punchKeys.OwnToken(kPunchProbe), own.data());
  EXPECT_FALSE(HandleStrayProbe(race_, own.data(), own.size(), stray));
  EXPECT_FALSE(HandleStrayProbe(race_, own.data(), own.size(), stray));
  EXPECT_EQ(race_.rejected, 2u);
  EXPECT_EQ(log.Count("form=token adopted=no reason=bad_tag"), 1u);

  auto probe = PeerToken(kPunchProbe);
  ASSERT_TRUE(HandleStrayProbe(race_, probe.data(), probe.size(), stray));
  EXPECT_EQ(a.peer, stray);
  EXPECT_EQ(a.published, published);
  EXPECT_EQ(a.puncher->Peer(), stray);
  EXPECT_EQ(a.puncher->State(), PunchState::peer_seen);
  EXPECT_EQ(log.Count("peer-reflexive adopted peer=" + stray.ToString() +
                      " published=127.0.0.1:5 n=1 tr=T1"),
            1u);
  // The answer went out to the adopted source.
  uint8_t buffer[64];
  Address from;
  EXPECT_EQ(peerSocket_.RecvFrom(buffer, sizeof(buffer), from, 1000), 1);

  // Still punching: re-adopted up to four times in all, the fifth is early.
  a.puncher = std::make_unique<Puncher>(&socket_, published, &race_.punchKeys);
  for (int i = 0; i < 3; ++i)
    EXPECT_TRUE(HandleStrayProbe(race_, probe.data(), 18, stray));
  EXPECT_EQ(a.adoptions, 4u);
  // The token is still valid here, so the refusal is counted as early and not as rejected, and
  // adopted stays at 4.
  EXPECT_FALSE(HandleStrayProbe(race_, probe.data(), 18, stray));
  EXPECT_EQ(race_.early, 1u);
  EXPECT_EQ(race_.adopted, 4u);

  // A fresh attempt is preferred over one adopted before.
  RaceAttempt& b = AddDirect(published);
  EXPECT_TRUE(HandleStrayProbe(race_, probe.data(), 18, stray));
  EXPECT_EQ(b.adoptions, 1u);
}

class RelayAttemptTest : public RaceAttemptTest {
protected:
  RaceRelay Entry(const std::string& host, uint16_t port) {
    RaceRelay r;
    r.present = true;
    r.host = host;
    r.port = port;
    r.name = "lab";
    // Every entry gets the same secret, so Entry("", 0).secret can register a session on the lab
    // relay that matches any entry a test builds.
    for (int i = 0; i < 32; ++i)
      r.secret[i] = uint8_t(0x40 + i);
    return r;
  }
};

TEST_F(RelayAttemptTest, StartsEveryResolvableRelayAndSaysHello) {
  LogCapture log;
  Lab::RelayServer relay;
  ASSERT_TRUE(relay.Start("127.0.0.1").IsOk());
  relay.AddSession(race_.sessionId, Entry("", 0).secret);

  race_.relay = Entry("127.0.0.1", relay.Port());
  // With a non-empty list, the attempts come from the list and the main entry adds none of its
  // own, hence started=1 of=2. The socket is IPv4 only, so ::1 is skipped and sets relayReason
  // even though the other relay started.
  race_.relays = {Entry("::1", 3478), Entry("127.0.0.1", relay.Port())};
  StartRelayAttempts(race_, 50);
  ASSERT_EQ(race_.attempts.size(), 1u);
  RaceAttempt& a = *race_.attempts[0];
  EXPECT_EQ(a.kind, PathKind::relay_udp);
  EXPECT_EQ(a.state, AttemptState::connecting);
  EXPECT_EQ(a.lastHelloMs, 50u);
  ASSERT_EQ(driver_.made.size(), 1u);
  EXPECT_EQ(driver_.made[0]->params.relayPath, a.relayPath.get());
  EXPECT_STREQ(race_.relayReason, "unresolvable");
  EXPECT_EQ(log.Count("relay attempt skipped reason=unresolvable host=::1"), 1u);
  EXPECT_EQ(log.Count("relay candidates started=1 of=2 tr=T1"), 1u);
  EXPECT_EQ(log.Count("relay attempt started endpoint=127.0.0.1:" + std::to_string(relay.Port()) +
                      " tr=T1"),
            1u);

  // The relay answers the hello; the path opens it.
  uint8_t buffer[128];
  Address from;
  ptrdiff_t n = socket_.RecvFrom(buffer, sizeof(buffer), from, 2000);
  ASSERT_EQ(n, 36);
  const uint8_t* payload;
  size_t length;
  RelayPacketType type;
  EXPECT_TRUE(a.relayPath->Open(buffer, 36, payload, length, type, 60));
  EXPECT_EQ(type, RelayPacketType::hello);
  EXPECT_EQ(relay.Stats().hellos, 1u);
}

TEST_F(RelayAttemptTest, NoRelayOrNoSendStillBehaves) {
  LogCapture log;
  // The main entry's present flag is still false, so the list alone starts nothing.
  race_.relays = {Entry("127.0.0.1", 9)};
  StartRelayAttempts(race_, 1);
  EXPECT_STREQ(race_.relayReason, "unavailable");
  EXPECT_TRUE(race_.attempts.empty());

  // A hello that cannot be sent is only logged.
  UdpSocket closed;
  // This socket was never opened, so the send must fail. The attempt still reaches connecting, and
  // relayReason stays null because a lost hello is no reason to give up the relay.
  race_.socket = &closed;
  race_.relay = Entry("127.0.0.1", 9);
  // With the list empty, the main entry itself is tried.
  race_.relays.clear();
  race_.relayReason = nullptr;
  StartRelayAttempts(race_, 1);
  ASSERT_EQ(race_.attempts.size(), 1u);
  EXPECT_EQ(race_.attempts[0]->state, AttemptState::connecting);
  EXPECT_EQ(log.Count("relay hello send failed endpoint=127.0.0.1:9 tr=T1"), 1u);
  EXPECT_EQ(race_.relayReason, nullptr);
}

TEST_F(RelayAttemptTest, IPv6RelayIsReachedFromAnIPv6Socket) {
  Lab::RelayServer relay;
  ASSERT_TRUE(relay.Start("::1").IsOk());
  relay.AddSession(race_.sessionId, Entry("", 0).secret);
  UdpSocket v6;
  // A dual-stack socket can reach ::1, which the fixture's IPv4 socket could not; the reply has
  // the same 36 bytes as over IPv4.
  ASSERT_TRUE(v6.OpenDualStack().IsOk());
  ASSERT_TRUE(v6.Bind(0).IsOk());
  race_.socket = &v6;
  race_.relay = Entry("::1", relay.Port());
  StartRelayAttempts(race_, 1);
  ASSERT_EQ(race_.attempts.size(), 1u);
  EXPECT_TRUE(race_.attempts[0]->peer.IsV6());
  uint8_t buffer[64];
  Address from;
  EXPECT_EQ(v6.RecvFrom(buffer, sizeof(buffer), from, 2000), 36);
}

} // namespace
} // namespace Quorvane::Transport::Ice
