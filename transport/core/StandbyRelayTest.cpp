/*
 * Checks how a standby connection's state and the failover markers on its main stream come out of
 * Tick and State. Each test feeds bytes or datagrams into a fake connection, ticks the relay with
 * an explicit time, then reads the result, so no socket or real clock is involved.
 */
#include "transport/core/StandbyRelay.h"

#include <gtest/gtest.h>

#include "transport/core/FailoverMarker.h"
#include "transport/core/FakeSessionConnection.h"

namespace Quorvane::Transport {
namespace {

const uint8_t kSid[16] = {1};
const uint8_t kSecret[32] = {2};

// `conn` does not own the fake: the relay does, so the pointer serves only while the relay still
// holds its connection.
struct Standby {
  FakeSessionConnection* conn;
  std::unique_ptr<StandbyRelay> relay;
};

Standby Make(bool coordinated, ProofState proof = ProofState::verified) {
  auto conn = std::make_unique<FakeSessionConnection>();
  conn->SetProof(proof);
  auto* raw = conn.get();
  auto path = std::make_unique<Ice::RelayPath>(kSid, kSecret, 0, "127.0.0.1", 3478, "r2", "lab");
  return {raw, std::make_unique<StandbyRelay>(std::move(path), std::move(conn), coordinated, "tr",
                                              1000)};
}

std::vector<uint8_t> Markers(int n) {
  std::vector<uint8_t> out;
  for (int i = 0; i < n; ++i)
    out.insert(out.end(), kFailoverRequest, kFailoverRequest + 8);
  return out;
}

TEST(StandbyRelayTest, StatesFollowProofAndTraffic) {
  auto s = Make(false, ProofState::pending);
  EXPECT_EQ(s.relay->State(1000), StandbyState::unbound);
  s.relay->Tick(nullptr, 1000, Role::client);
  EXPECT_EQ(s.relay->State(1000), StandbyState::unbound);
  s.conn->SetProof(ProofState::verified);
  s.relay->Tick(nullptr, 1100, Role::client);
  EXPECT_EQ(s.relay->State(1100), StandbyState::usable);
  // The relay was made at 1000 and has received no datagram, so its quiet time is 6000, exactly
  // kSilentAfterMs. Counted from the tick at 1100 it would be only 5900.
  EXPECT_EQ(s.relay->State(7000), StandbyState::silent); // nothing heard for 6 s
  s.conn->FeedDatagram({1, 2, 3});                       // a keep-alive answered
  s.relay->Tick(nullptr, 7000, Role::client);
  EXPECT_EQ(s.relay->State(7000), StandbyState::usable);
  s.conn->Abort("gone");
  EXPECT_EQ(s.relay->State(7000), StandbyState::closed);
  // 9 lies outside the enumerators, which end at 5, and falls back to the name of `none`.
  EXPECT_STREQ(StandbyStateName(9), "none");
}

TEST(StandbyRelayTest, ClientConsumesRequestsAndRefusesOtherBytes) {
  auto s = Make(true);
  s.conn->FeedStream(0, Markers(3));
  EXPECT_EQ(s.relay->Tick(nullptr, 1001, Role::client), 2);
  EXPECT_EQ(s.relay->Tick(nullptr, 1002, Role::client), 0); // all three consumed at once

  auto r = Make(true);
  auto bytes = Markers(1);
  // One whole request followed by eight foreign bytes: the valid marker in front does not count,
  // so Tick gives 0 and the standby is refused.
  bytes.insert(bytes.end(), 8, 'x');
  r.conn->FeedStream(0, bytes);
  EXPECT_EQ(r.relay->Tick(nullptr, 1001, Role::client), 0);
  EXPECT_EQ(r.relay->State(1001), StandbyState::refused);

  // Uncoordinated: the main stream is not scanned at all.
  auto u = Make(false);
  u.conn->FeedStream(0, Markers(1));
  EXPECT_EQ(u.relay->Tick(nullptr, 1001, Role::client), 0);
  EXPECT_EQ(u.relay->State(1001), StandbyState::usable);
}

TEST(StandbyRelayTest, HostSignalsOnTheNoticeAndKeepsWhatFollows) {
  auto s = Make(true);
  std::vector<uint8_t> bytes(kFailoverNotice, kFailoverNotice + 8);
  // A single byte, shorter than a marker, follows the notice. It must survive the scan, because
  // TakeBuffered hands it on at the switch.
  bytes.push_back(0x79);
  s.conn->FeedStream(0, bytes);
  EXPECT_EQ(s.relay->Tick(nullptr, 1001, Role::host), 1);
  EXPECT_EQ(s.relay->TakeBuffered(), std::vector<uint8_t>{0x79});
}

} // namespace
} // namespace Quorvane::Transport
