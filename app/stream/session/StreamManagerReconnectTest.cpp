// The session controller's reconnect loop after a lost session: its delays, its overlay and
// titles, a fresh token, a cancel, and nothing of it left once the controller is gone.

#include "app/stream/session/ReconnectWords.h"
#include "app/stream/testing/ManagerFixture.h"
#include "app/stream/testing/StreamManagerPeer.h"

namespace Quorvane::Stream {
namespace {
using Testing::FakeSessionLink;
using Testing::ManagerFixture;
using Kind = ConnectionState::Kind;
using std::chrono::milliseconds;

class Reconnect : public ManagerFixture {
protected:
  // A connected session lost with a mint that answers only when the test does: the loop's first
  // attempt is left waiting on it.
  void LoseAwaitingTheMint() {
    features->reconnect.SetMintSessionToken(
        [this](const std::string&, auto done) { late = std::move(done); });
    ConnectUp();
    manager->ConnectionLost("gone");
    exec.Advance(milliseconds(1000));
    ASSERT_TRUE(late);
  }
  std::function<void(std::optional<std::string>)> late;
};

TEST_F(Reconnect, DelaysGrowToFiveSecondsAndHostUnreachableFromAttemptFour) {
  auto& first = ConnectUp();
  manager->LinkFoundClosed(first);
  EXPECT_TRUE(first.closed);
  exec.RunPending();
  std::vector<double> starts;
  for (int attempt = 1; attempt <= 7; ++attempt) {
    ASSERT_EQ(manager->GetConnectionState(), ConnectionState::Reconnecting(attempt));
    EXPECT_EQ(manager->CurrentStatus().hostUnreachable, attempt >= 4) << attempt;
    const size_t before = links.size();
    const int delay = std::min(attempt, 5);
    exec.Advance(milliseconds(delay * 1000 - 1));
    EXPECT_EQ(links.size(), before) << attempt;
    exec.Advance(milliseconds(1));
    ASSERT_EQ(links.size(), before + 1) << attempt;
    EXPECT_EQ(links.back()->request.connectTimeoutMs, 15000u);
    manager->LinkConnectFailed(*links.back(), "x", "failed");
    exec.RunPending();
  }
  EXPECT_TRUE(features->reconnect.Running());
  EXPECT_EQ(ReconnectTitle(manager->CurrentStatus(), health.Get()),
            "Can't reach the machine\u2026");
}

// A machine that takes each session back and drops it at once: the delays go on growing across
// the loops instead of starting again at one second, and the program is told each time (it holds
// back the log lines every such reconnect repeats), until a session stays up a while.
TEST_F(Reconnect, ASessionLostSoonAfterComingBackKeepsTheDelaysGrowing) {
  int unsettled = 0;
  features->reconnect.OnSessionsUnsettled([&unsettled] { ++unsettled; });
  manager->LinkFoundClosed(ConnectUp());
  exec.RunPending();
  EXPECT_EQ(unsettled, 0) << "the user's own connect was lost: no reconnect had come back yet";
  for (int attempt = 1; attempt <= 7; ++attempt) {
    ASSERT_EQ(manager->GetConnectionState(), ConnectionState::Reconnecting(attempt));
    const size_t before = links.size();
    exec.Advance(milliseconds(std::min(attempt, 5) * 1000 - 1));
    EXPECT_EQ(links.size(), before) << attempt;
    exec.Advance(milliseconds(1));
    ASSERT_EQ(links.size(), before + 1) << attempt;
    manager->LinkEstablished(*links.back(), "direct");
    exec.RunPending();
    ASSERT_EQ(Kind(), Kind::connected) << attempt;
    exec.Advance(milliseconds(400));
    manager->LinkFoundClosed(*links.back());
    exec.RunPending();
  }
  EXPECT_EQ(unsettled, 7) << "every loss of a session that had only just come back";
  // Up ten seconds: the next loss starts over.
  ASSERT_EQ(manager->GetConnectionState(), ConnectionState::Reconnecting(8));
  exec.Advance(milliseconds(5000));
  manager->LinkEstablished(*links.back(), "direct");
  exec.RunPending();
  exec.Advance(milliseconds(10000));
  manager->LinkFoundClosed(*links.back());
  exec.RunPending();
  EXPECT_EQ(manager->GetConnectionState(), ConnectionState::Reconnecting(1));
  EXPECT_EQ(unsettled, 7) << "a session that stayed up is no sign of a machine breaking them";
  const size_t before = links.size();
  exec.Advance(milliseconds(1000));
  EXPECT_EQ(links.size(), before + 1);
}

TEST_F(Reconnect, OverlayFromTheFirstAttemptTwoSecondsAfterTheLoss) {
  auto& first = ConnectUp();
  manager->LinkFoundClosed(first);
  exec.RunPending();
  EXPECT_FALSE(manager->CurrentStatus().showReconnectOverlay); // attempt 1 at once
  exec.Advance(milliseconds(1000));
  manager->LinkConnectFailed(*links.back(), "x", "f");
  exec.RunPending();
  EXPECT_FALSE(manager->CurrentStatus().showReconnectOverlay); // attempt 2 began 1 s after the loss
  exec.Advance(milliseconds(2000));
  manager->LinkConnectFailed(*links.back(), "x", "f");
  exec.RunPending();
  EXPECT_TRUE(manager->CurrentStatus().showReconnectOverlay); // attempt 3, 3 s after
}

TEST_F(Reconnect, SuccessWithAFreshTokenAndNoSecondLoop) {
  std::vector<std::string> minted;
  features->reconnect.SetMintSessionToken([&](const std::string& machine, auto done) {
    minted.push_back(machine);
    done("fresh-" + std::to_string(minted.size()));
  });
  auto& first = ConnectUp();
  Testing::StreamManagerPeer::SetStatus(*manager, &SessionStatus::hostRebooting, true);
  manager->ConnectionLost("gone");
  manager->ConnectionLost("gone again"); // no second loop
  exec.Advance(milliseconds(1000));
  ASSERT_EQ(links.size(), 2u);
  EXPECT_EQ(links[1]->token, "fresh-1");
  EXPECT_EQ(minted, std::vector<std::string>{"m-1"});
  EXPECT_TRUE(first.closed);
  manager->LinkEstablished(*links[1], "relay");
  exec.RunPending();
  EXPECT_EQ(Kind(), Kind::connected);
  EXPECT_FALSE(features->reconnect.Running());
  EXPECT_TRUE(manager->CurrentStatus().restartReturning);
  EXPECT_FALSE(manager->CurrentStatus().hostRebooting);
  EXPECT_TRUE(WasLogged("[StreamManager] Reconnected on attempt 1 (broker)"));
  EXPECT_TRUE(manager->TimersRunning());
}

// The account queue can be held up behind other work: a mint that never answers does not stop
// the loop; the attempt goes ahead with the stored token, and a late answer starts nothing.
TEST_F(Reconnect, AMintThatNeverAnswersDoesNotHoldTheLoop) {
  LoseAwaitingTheMint();
  EXPECT_EQ(links.size(), 1u);
  exec.Advance(Testing::StreamManagerPeer::kMintWait - milliseconds(1));
  EXPECT_EQ(links.size(), 1u);
  exec.Advance(milliseconds(1));
  ASSERT_EQ(links.size(), 2u);
  EXPECT_EQ(links[1]->token, links[0]->token);
  EXPECT_TRUE(WasLogged("[StreamManager] Reconnect attempt 1 via broker wss://rv.test"));
  late("fresh");
  exec.RunPending();
  EXPECT_EQ(links.size(), 2u);
}

// The loop's sleep, its mint's time-out and a mint's late answer may all come after the program
// let the session controller go: none of them reaches the loop any more.
TEST_F(Reconnect, NothingOfALoopRunsAfterTheControllerIsGone) {
  for (const bool mintAnswers : {false, true}) {
    SCOPED_TRACE(mintAnswers ? "late mint answer" : "mint time-out");
    MakeManager();
    late = nullptr;
    LoseAwaitingTheMint();
    const size_t made = links.size();
    manager.reset();
    if (mintAnswers)
      late("fresh");
    exec.Advance(Testing::StreamManagerPeer::kMintWait);
    EXPECT_EQ(links.size(), made);
  }
  // A loop asleep between attempts.
  MakeManager();
  manager->LinkFoundClosed(ConnectUp());
  exec.RunPending();
  const size_t made = links.size();
  manager.reset();
  exec.Advance(milliseconds(5000));
  EXPECT_EQ(links.size(), made);
}

TEST_F(Reconnect, CancelCountsAttemptsAndEndsAsReconnectCancelled) {
  struct Case {
    int failedAttempts;
    bool cancelBeforeFirst;
    const char* line;
  };
  for (const Case& c :
       {Case{0, true, "[StreamManager] Reconnection cancelled after 0 attempts"},
        Case{2, false, "[StreamManager] Reconnection cancelled after 3 attempts"}}) {
    links.clear();
    lines.clear();
    MakeManager();
    auto& first = ConnectUp();
    manager->LinkFoundClosed(first);
    if (!c.cancelBeforeFirst) {
      exec.RunPending();
      for (int i = 0; i < c.failedAttempts; ++i) {
        exec.Advance(milliseconds((i + 1) * 1000));
        manager->LinkConnectFailed(*links.back(), "x", "f");
        exec.RunPending();
      }
    }
    features->reconnect.Cancel();
    exec.RunPending();
    EXPECT_TRUE(WasLogged(c.line)) << c.line;
    EXPECT_EQ(Kind(), Kind::disconnected);
    EXPECT_EQ(manager->CurrentStatus().sessionEndCode.value_or(""), "reconnect_cancelled");
    EXPECT_FALSE(inhibitor.Held());
  }
}

TEST_F(Reconnect, CancelDuringAnAttemptNeverBringsTheSessionBack) {
  auto& first = ConnectUp();
  ASSERT_FALSE(features->capture.ToggleWebcam());
  manager->LinkFoundClosed(first); // stops the webcam already
  exec.Advance(milliseconds(1000));
  auto attempt = links.back();
  ASSERT_FALSE(features->capture.ToggleMic());
  features->reconnect.Cancel();
  exec.RunPending();
  EXPECT_TRUE(attempt->closed);
  EXPECT_TRUE(WasLogged("[StreamManager] mic stopped on disconnect"));
  // The attempt's late success is a stale link: closed, no session.
  manager->LinkEstablished(*attempt, "direct");
  exec.Advance(milliseconds(10000));
  EXPECT_EQ(Kind(), Kind::disconnected);
  EXPECT_FALSE(manager->TimersRunning());
  EXPECT_EQ(exec.TimerCount(), 0u);
}

TEST_F(Reconnect, GiveUpWithoutSessionDataEndsAsTransportClosed) {
  auto& first = ConnectUp();
  manager->LinkFoundClosed(first);
  Testing::StreamManagerPeer::ForgetReconnectTarget(*manager);
  exec.Advance(milliseconds(1000));
  EXPECT_TRUE(WasLogged("[StreamManager] no broker session to reconnect \u2014 giving up"));
  EXPECT_EQ(Kind(), Kind::disconnected);
  EXPECT_EQ(manager->CurrentStatus().sessionEndCode.value_or(""), "transport_closed");
}

TEST_F(Reconnect, TitlesFollowNetworkHealth) {
  EXPECT_EQ(ReconnectTitle(manager->CurrentStatus(), health.Get()), "Reconnecting\u2026");
  EXPECT_EQ(ReconnectDetail(manager->CurrentStatus(), health.Get()),
            "Your stream will resume automatically.");
  Testing::StreamManagerPeer::SetStatus(*manager, &SessionStatus::hostUnreachable, true);
  EXPECT_EQ(ReconnectTitle(manager->CurrentStatus(), health.Get()),
            "Can't reach the machine\u2026");
  // The service's hosts refusing on a working network: the machine is not what fails to answer,
  // and the overlay says what the page's banner says.
  health->RecordRefused(Health::HealthSource::api);
  health->RecordRefused(Health::HealthSource::rendezvous);
  EXPECT_EQ(ReconnectTitle(manager->CurrentStatus(), health.Get()),
            health->Banner()["title"].get<std::string>() + "\u2026");
  EXPECT_EQ(health->Banner()["state"], "service");
  EXPECT_EQ(ReconnectDetail(manager->CurrentStatus(), health.Get()),
            "This device's network is working. Your stream will "
            "resume when the service answers again.");
  health.Trouble();
  EXPECT_EQ(ReconnectTitle(manager->CurrentStatus(), health.Get()),
            "This device's network connection dropped\u2026");
  health.Link(false);
  EXPECT_EQ(ReconnectTitle(manager->CurrentStatus(), health.Get()), "This device is offline\u2026");
  EXPECT_EQ(ReconnectDetail(manager->CurrentStatus(), health.Get()),
            "Your stream will resume when this device's connection is back.");
  Testing::StreamManagerPeer::SetStatus(*manager, &SessionStatus::hostRebooting, true);
  EXPECT_EQ(ReconnectTitle(manager->CurrentStatus(), health.Get()), "Machine rebooting\u2026");
}

} // namespace
} // namespace Quorvane::Stream
