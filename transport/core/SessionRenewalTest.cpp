// A session whose path is lost: the peer's close, the renewal that rebuilds the path, a standby
// that makes it needless, and a close that cuts it short.

#include "transport/core/Session.h"
#include "transport/core/SessionFixture.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <thread>

#include "transport/base/Clock.h"
#include "transport/core/FailoverMarker.h"

namespace Quorvane::Transport {
namespace SessionTestLocal {
namespace {

TEST(SessionTest, PeerCloseIsReportedOnceAndAHostEndsWhenTheClientLeft) {
  {
    Rig rig(false);
    ASSERT_TRUE(rig.session->Start({}).IsOk());
    rig.active->SetPeerError(true, Session::kCloseHostLeft, "bye");
    std::string detail;
    ASSERT_TRUE(rig.rec.WaitEvent("peer_closed", &detail));
    EXPECT_EQ(detail, "host_left");
    // The machine is gone: the session ends and sends fail as closed, not as a full backlog.
    ASSERT_TRUE(Eventually([&] { return rig.session->LoopEnded(); }));
    EXPECT_EQ(rig.rec.Count("peer_closed"), 1u);
    std::vector<uint8_t> f = Frame(1, 64);
    for (int i = 0; i < 3; ++i) {
      Status s = rig.session->Send(0, f.data(), f.size());
      EXPECT_EQ(s.code, ErrorCode::closed);
      EXPECT_EQ(s.detail, "peer left");
    }
  }
  {
    SessionOptions opt;
    opt.role = Role::host;
    Rig rig(false, opt);
    ASSERT_TRUE(rig.session->Start({}).IsOk());
    rig.active->SetPeerError(true, Session::kCloseClientLeft, "");
    ASSERT_TRUE(Eventually([&] { return rig.session->LoopEnded(); }));
    uint8_t b = 1;
    Status s = rig.session->Send(0, &b, 1);
    EXPECT_EQ(s.code, ErrorCode::closed);
    EXPECT_EQ(s.detail, "peer left");
  }
}

TEST(SessionTest, SilentPathWithoutStandbyRenewsAndReportsFailures) {
  Rig rig(false);
  rig.active->SetPacketsPerFlush(1);
  std::atomic<int> calls{0};
  rig.session->SetRenewal([&](std::array<uint8_t, 16>&, const Clock&) -> Result<SessionPaths> {
    ++calls;
    return Status(ErrorCode::relay_unavailable, "no relay");
  });
  ASSERT_TRUE(rig.session->Start({}).IsOk());
  rig.clock = 16000;
  ASSERT_TRUE(AdvanceUntil(rig.clock, [&] { return calls.load() > 0; }));
  // Not before the first back-off of half a second has passed on the session's clock.
  EXPECT_GE(rig.clock.Load(), 16500u);
  std::string detail;
  ASSERT_TRUE(rig.rec.WaitEvent("silent_renewal", &detail));
  EXPECT_EQ(detail, "standby_none");
  ASSERT_TRUE(rig.rec.WaitEvent("reconnect_attempt", &detail));
  EXPECT_EQ(detail, "relay_unavailable");
}

// A renewal replaces the closed connection; frames that waited meanwhile go out on the new one.
TEST(SessionTest, RenewalTakesOverAndQueuedFramesFollow) {
  Rig rig(false);
  FakeSessionConnection* renewed = nullptr;
  std::array<uint8_t, 16> newId = {0xEE};
  std::atomic<const Clock*> renewalClock{nullptr};
  rig.session->SetRenewal(
      [&](std::array<uint8_t, 16>& id, const Clock& clock) -> Result<SessionPaths> {
        renewalClock = &clock; // the new path's race runs on the session's time
        SessionPaths p;
        auto c = std::make_unique<FakeSessionConnection>();
        renewed = c.get();
        p.quic = std::move(c);
        p.pathKind = PathKind::direct;
        p.leftover = Frame(7);
        id = newId;
        return p;
      });
  ASSERT_TRUE(rig.session->Start({}).IsOk());
  rig.active->SetClosed();
  auto f = Frame(8);
  ASSERT_TRUE(rig.session->Send(0, f.data(), f.size()).IsOk());
  ASSERT_TRUE(AdvanceUntil(rig.clock, [&] { return rig.rec.Count("restored") > 0; }));
  std::string detail;
  ASSERT_TRUE(rig.rec.WaitEvent("restored", &detail));
  EXPECT_EQ(detail, "media_flowing");
  ASSERT_TRUE(rig.rec.WaitEvent("silent_renewal", &detail));
  EXPECT_EQ(detail, "resume_ticket");
  EXPECT_EQ(rig.session->SessionId(), newId);
  EXPECT_EQ(renewalClock.load(), &rig.clock);
  EXPECT_EQ(rig.rec.WaitBytes(f.size()), Frame(7)); // the race's leftover is delivered
  ASSERT_TRUE(Eventually([&] { return renewed->StreamWritten(0) == f; }));
}

// The renewed connection may reach a peer whose side of the session started afresh: the message
// the application sends from the "restored" event leads it, ahead of the frames that waited
// through the renewal and of those sent after.
TEST(SessionTest, WhatTheRestoredEventSendsFirstLeadsTheRenewedConnection) {
  Rig rig(false);
  std::atomic<FakeSessionConnection*> renewed{nullptr};
  rig.session->SetRenewal([&](std::array<uint8_t, 16>&, const Clock&) -> Result<SessionPaths> {
    SessionPaths p;
    auto c = std::make_unique<FakeSessionConnection>();
    renewed = c.get();
    p.quic = std::move(c);
    p.pathKind = PathKind::direct;
    return p;
  });
  const auto opening = Frame(1), waited = Frame(2), later = Frame(3);
  std::atomic<int> restored{0};
  rig.session->SetEventHandler([&](const char* name, const char*) {
    if (std::string(name) != "restored")
      return;
    EXPECT_TRUE(rig.session->SendFirst(0, opening.data(), opening.size()).IsOk());
    ++restored;
  });
  ASSERT_TRUE(rig.session->Start({}).IsOk());
  rig.active->SetClosed();
  ASSERT_TRUE(rig.session->Send(0, waited.data(), waited.size()).IsOk());
  ASSERT_TRUE(AdvanceUntil(rig.clock, [&] { return restored.load() > 0; }));
  ASSERT_TRUE(rig.session->Send(0, later.data(), later.size()).IsOk());
  std::vector<uint8_t> all = opening;
  all.insert(all.end(), waited.begin(), waited.end());
  all.insert(all.end(), later.begin(), later.end());
  ASSERT_TRUE(Eventually([&] { return renewed.load()->StreamWritten(0).size() == all.size(); }));
  EXPECT_EQ(renewed.load()->StreamWritten(0), all);
  const std::vector<uint8_t> huge(Session::kMaxFirstBytes + 1, 0x79);
  EXPECT_EQ(rig.session->SendFirst(0, huge.data(), huge.size()).code, ErrorCode::invalid_arg);
  rig.session->Close();
  EXPECT_EQ(rig.session->SendFirst(0, opening.data(), opening.size()).code, ErrorCode::closed);
}

// A renewal waits out its back-off while the loop goes on: a standby that takes over meanwhile
// leaves nothing to rebuild, and the renewal must not replace the path it just moved to.
TEST(SessionTest, AFailoverDuringTheRenewalBackOffCancelsTheRenewal) {
  SessionOptions opt;
  opt.coordinated = true;
  Rig rig(true, opt, PathKind::relay_udp);
  std::atomic<int> calls{0};
  rig.session->SetRenewal([&](std::array<uint8_t, 16>&, const Clock&) -> Result<SessionPaths> {
    ++calls;
    return Status(ErrorCode::relay_unavailable, "no relay");
  });
  ASSERT_TRUE(rig.session->Start({}).IsOk());
  rig.active->SetClosed(); // asks for a renewal, due half a second later
  const int flushes = rig.active->Flushes();
  ASSERT_TRUE(Eventually([&] { return rig.active->Flushes() >= flushes + 2; }));
  std::vector<uint8_t> request(kFailoverRequest, kFailoverRequest + 8);
  rig.standby->FeedStream(0, request);
  std::string detail;
  ASSERT_TRUE(rig.rec.WaitEvent("failover", &detail));
  EXPECT_EQ(detail, "host_request");
  rig.clock = 11000; // past the renewal's due time
  const int passes = rig.standby->Flushes();
  ASSERT_TRUE(Eventually([&] { return rig.standby->Flushes() >= passes + 2; }));
  EXPECT_EQ(calls.load(), 0);
  EXPECT_EQ(rig.rec.Count("silent_renewal"), 0u);
  EXPECT_FALSE(rig.standby->Aborted());
}

// The machine left: its session is never rebuilt, however long the loop keeps running.
TEST(SessionTest, NoRenewalAfterTheMachineLeft) {
  Rig rig(false);
  std::atomic<int> calls{0};
  rig.session->SetRenewal([&](std::array<uint8_t, 16>&, const Clock&) -> Result<SessionPaths> {
    ++calls;
    return Status(ErrorCode::closed, "refused");
  });
  ASSERT_TRUE(rig.session->Start({}).IsOk());
  rig.active->SetPeerError(true, Session::kCloseHostLeft, "bye");
  rig.active->SetClosed();
  ASSERT_TRUE(rig.rec.WaitEvent("peer_closed", nullptr));
  EXPECT_TRUE(rig.session->RenewalStopped());
  rig.clock = 40000; // silence as well: the standby-less path would ask for a renewal
  ASSERT_TRUE(Eventually([&] { return rig.session->LoopEnded(); }));
  rig.clock = 60000; // far past any renewal's back-off
  EXPECT_EQ(calls.load(), 0);
  EXPECT_EQ(rig.rec.Count("reconnect_attempt"), 0u);
}

// Close does not wait for a renewal stuck in its rendezvous exchange or race.
TEST(SessionTest, CloseCutsARenewalInProgressShort) {
  // Before the rig: its close at the end calls the canceller again.
  std::mutex m;
  std::condition_variable cv;
  bool cancelled = false, entered = false;
  Rig rig(false);
  rig.session->SetRenewal(
      [&](std::array<uint8_t, 16>&, const Clock&) -> Result<SessionPaths> {
        std::unique_lock<std::mutex> lock(m);
        entered = true;
        cv.notify_all();
        cv.wait_for(lock, std::chrono::seconds(20), [&] { return cancelled; });
        return Status(ErrorCode::closed, "renewal cancelled");
      },
      [&] {
        std::lock_guard<std::mutex> lock(m);
        cancelled = true;
        cv.notify_all();
      });
  ASSERT_TRUE(rig.session->Start({}).IsOk());
  rig.active->SetClosed();
  ASSERT_TRUE(AdvanceUntil(rig.clock, [&] {
    std::lock_guard<std::mutex> lock(m);
    return entered;
  }));
  const uint64_t start = SteadyNowMs();
  rig.session->Close();
  EXPECT_LT(SteadyNowMs() - start, 1000u);
  std::lock_guard<std::mutex> lock(m);
  EXPECT_TRUE(cancelled);
}

} // namespace
} // namespace SessionTestLocal
} // namespace Quorvane::Transport
