// A session's close: what it counts as undelivered, and its linger on a simulated and a real
// socket.

#include "transport/core/Session.h"
#include "transport/core/SessionFixture.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "transport/base/Clock.h"
#include "transport/base/Log.h"
#include "transport/net/testing/SimNetwork.h"

namespace Quorvane::Transport {
namespace SessionTestLocal {
namespace {

// The close answers for the application's bytes only: the binding proof the race wrote first and
// the peer never acknowledged is the transport's own, and a session whose application queued
// nothing has nothing undelivered.
TEST(SessionTest, CloseCountsOnlyTheApplicationsBytesAsUndelivered) {
  struct Case {
    size_t appBytes;
    bool delivered;
    const char* line;
  };
  for (const Case& c : {Case{0, true, nullptr}, Case{10, false, "bytes=10 "}}) {
    Rig rig(false);
    rig.active->HoldAcks();
    const std::vector<uint8_t> proof(16, 0x50);
    ASSERT_EQ(rig.active->WriteStream(0, proof.data(), proof.size()), 16);
    ASSERT_TRUE(rig.session->Start({}).IsOk());
    const std::vector<uint8_t> app(c.appBytes, 1);
    if (!app.empty()) {
      ASSERT_TRUE(rig.session->Send(0, app.data(), app.size()).IsOk());
      ASSERT_TRUE(Eventually([&] { return rig.active->Writes().size() == 2; }));
    }
    {
      std::lock_guard<std::mutex> l(gLogMutex);
      gLog.clear();
    }
    Log::SetSink(&CaptureLog);
    EXPECT_EQ(rig.session->Close(), c.delivered) << c.appBytes;
    Log::SetSink(nullptr);
    EXPECT_EQ(LogLines("session close left bytes undelivered"), c.delivered ? 0u : 1u);
    if (c.line != nullptr) {
      EXPECT_EQ(LogLines(c.line), 1u);
    }
  }
}

// On a simulated socket whose waits move the session's simulated clock: the linger's two listens
// of 83 ms pass in simulated time.
TEST(SessionTest, CloseLingersAndSendsTheCloseThreeTimes) {
  Testing::SimClock clock;
  Testing::SimNetwork network(clock);
  network.DriveTimeOnWait(clock);
  SessionPaths paths;
  paths.socket = network.Open("10.0.0.1");
  auto conn = std::make_unique<FakeSessionConnection>();
  auto* fake = conn.get();
  paths.quic = std::move(conn);
  SessionOptions options;
  options.clock = &clock;
  auto session = std::make_shared<Session>(kId, "trace", std::move(paths), std::move(options));
  ASSERT_TRUE(session->Start({}).IsOk());
  {
    std::lock_guard<std::mutex> l(gLogMutex);
    gLog.clear();
  }
  Log::SetSink(&CaptureLog);
  std::thread other([&] { session->Close(); }); // two closers: one close
  session->Close();
  other.join();
  Log::SetSink(nullptr);
  // Two listens of 83 ms each, measured on the session's clock.
  EXPECT_EQ(LogLines("session closed code=client_left"), 1u);
  EXPECT_EQ(LogLines(" lingered=166ms sends=3 heard=0 "), 1u);
  EXPECT_EQ(fake->CloseCalls(), 1);
  EXPECT_EQ(fake->CloseCode(), Session::kCloseClientLeft);
  EXPECT_EQ(fake->RepeatCalls(), 2); // sends=3
  EXPECT_EQ(fake->AbortReason(), "session closed");
  session->Close();
  EXPECT_EQ(fake->CloseCalls(), 1);
  uint8_t b = 1;
  EXPECT_EQ(session->Send(0, &b, 1).detail, "session stopped");
}

// Empty datagrams (anyone can send them, and a wait cut by a signal looks the same) return from
// a wait at once with nothing read: the linger must still run its full time on the real clock.
TEST(SessionTest, EmptyDatagramsDoNotCutTheCloseLingerShort) {
  auto open = [] {
    auto socket = std::make_unique<Net::UdpSocket>();
    Net::Address local;
    local.Parse("127.0.0.1", 0);
    EXPECT_TRUE(socket->Open(false).IsOk() && socket->BindTo(local).IsOk());
    return socket;
  };
  auto own = open(), stranger = open();
  Net::Address target;
  target.Parse("127.0.0.1", own->LocalPort());
  SessionPaths paths;
  paths.socket = std::move(own);
  auto conn = std::make_unique<FakeSessionConnection>();
  auto* fake = conn.get();
  paths.quic = std::move(conn);
  auto session = std::make_shared<Session>(kId, "trace", std::move(paths), SessionOptions{});
  ASSERT_TRUE(session->Start({}).IsOk());
  std::atomic<bool> closing{true};
  std::thread flood([&] {
    while (closing.load()) {
      stranger->SendTo(nullptr, 0, target);
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
  });
  const auto t0 = std::chrono::steady_clock::now();
  session->Close();
  const auto ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0)
          .count();
  closing.store(false);
  flood.join();
  EXPECT_GE(ms, 160);
  EXPECT_EQ(fake->RepeatCalls(), 2); // sends=3
}

} // namespace
} // namespace SessionTestLocal
} // namespace Quorvane::Transport
