// The session controller's answers to the machine's commands and handshakes: their effects
// and log lines, the latency from pings, the typing notice, USB negotiation and the decoding
// notices.

#include "app/stream/testing/ManagerFixture.h"
#include "app/stream/testing/StreamManagerPeer.h"

namespace Quorvane::Stream {
namespace {
using Testing::FakeSessionLink;
using Testing::ManagerFixture;
using Kind = ConnectionState::Kind;
using std::chrono::milliseconds;

using HostCommands = ManagerFixture;

// The rows run in order on one manager, so their effects add up and the checks after the loop see
// the final state. Row order matters: sign-in is started before it is ended, and the termination
// request comes last.
TEST_F(HostCommands, TableOfEffectsAndLogLines) {
  struct Row {
    QuorvaneCommand command;
    std::string line; // empty: none expected
    std::string call; // empty: none expected
  };
  // Some numbers are chosen to show the unpacking: epoch 0x0134 prints as 308, cursor 12 is just
  // past the known shapes and becomes the arrow, and 0x5001 splits into mode 1 and quality 80. The
  // numbers 11, 0x7FFF and 0x8002 must pass without any effect.
  const std::vector<Row> rows = {
      {{11, 1, 2, 3}, "", ""},
      {{0x7FFF, 1, 0, 0}, "", ""},
      {{0x8002, 8, 0, 0}, "", ""},
      {{19, 0x0409, 0, 3}, "[StreamManager] host keyboard layout 0x00000409 (generation 3)", ""},
      {{39, 0x0134, 1, 0}, "[StreamManager] host video epoch 308 (producer stream-server)", ""},
      {{15, 12, 0, 0}, "[StreamManager] CURSOR_SHAPE: arrow (raw=12)", "input.cursor 0"},
      {{35, 0, 0, 0},
       "[StreamManager] session policy usb=false copyToHost=false copyFromHost=false",
       "usb.orgBlocked"},
      {{33, 5, 0, 0}, "[StreamManager] host audio devices missing=0x5", ""},
      {{37, 2, 0, 0}, "[StreamManager] host audio defaults notQuorvane=0x2", ""},
      {{17, 1, 0, 0},
       "[StreamManager] OnCommand: SET_MIC(true) ignored \u2014 autoOnRequest off",
       ""},
      {{12, 0, 0, 0},
       "[StreamManager] host announced shutdown/reboot \u2014 will keep reconnecting",
       ""},
      {{40, 1, 0, 0}, "[StreamManager] host sign-in in progress (shown for up to 120s)", ""},
      {{29, 5, 0x5001, 60},
       "[StreamManager] host saved settings: colour=0x5 mode=1 quality=80 fps=60",
       "refresh 60"},
      {{10, 1, 0, 0},
       "[StreamManager] OnCommand: SET_WEBCAM(true) ignored \u2014 autoOnRequest off",
       ""},
      {{8, 0, 0, 0}, "", ""},  // client-only numbers
      {{13, 0, 0, 0}, "", ""}, //
      {{36, 1, 2, 3}, "", ""}, //
      {{41, 1, 0, 0}, "", ""}, //
      {{14, 1, 9, 0}, "", ""},
      {{20, 0x41, 0, 0}, "", ""},
      {{21, 0, 0, 0}, "", ""},
      {{23, 30, 7, 0},
       "[SessionJoin] prompt request=7 seconds=30 device=Another device",
       "input.release"},
      {{24, 5, 8, 0}, "[SessionJoin] waiting up to 5s for the other device request=8", ""},
      {{26, 3, 0, 0}, "[SessionJoin] 3 device(s) connected", ""},
      {{27, 20, 9, 0}, "[SessionJoin] machine in use on Another device request=9 seconds=20", ""},
      {{30, 1, 0, 0}, "", ""},
      {{34, 1, 0, 0}, "", "input.textFocus 1"},
      {{0x8000, 0x1C, 5, 0}, "[StreamManager] OnCommand: cmd=0x1c refused (result=5)", ""},
      {{40, 0, 0, 0}, "[StreamManager] host sign-in done", ""},
      {{16, 0, 0, 0}, "[StreamManager] FORCE_DISCONNECT received \u2014 terminating", "terminate"},
  };
  ConnectUp();
  for (const auto& row : rows) {
    // Both records are emptied for each row, so an expected silence is tested against this command
    // alone and not against the output of earlier ones.
    lines.clear();
    services.calls.clear();
    manager->OnCommand(row.command);
    // Most effects are posted, so they are not visible until the queue has run.
    exec.RunPending();
    // An empty field is a real expectation: the row fails if anything at all was logged or called.
    if (row.line.empty())
      EXPECT_TRUE(lines.empty()) << row.command.command;
    else
      EXPECT_TRUE(WasLogged(row.line)) << row.line;
    if (row.call.empty())
      EXPECT_TRUE(services.calls.empty()) << row.command.command;
    else
      EXPECT_TRUE(services.Has(row.call)) << row.call;
  }
  {
    // The sequence state is guarded by its own lock, so the test takes it too before reading.
    Platform::MutexLock lock(features->media.sequences.lock);
    // The gate holds the low eight bits of the announced epoch: 0x0134 leaves 0x34, although the
    // log line shows the full number.
    EXPECT_EQ(features->media.sequences.epochGate.announced, 0x34);
  }
  EXPECT_TRUE(manager->CurrentStatus().hostRebooting);
  EXPECT_EQ(manager->CurrentStatus().missingHostAudioDevices, 5);
  EXPECT_TRUE(manager->CurrentStatus().desktopReconfiguring);
  EXPECT_EQ(manager->CurrentStatus().reconfigureReason, 9);
  EXPECT_EQ(features->join.ConnectedDevices(), 3);
  // The typing notice is shown through the clipboard status field. 0x41 is "A", and the text is
  // still there because the clock was not moved on during the loop.
  EXPECT_EQ(manager->CurrentStatus().clipboardStatus.value_or(""),
            "The host keyboard layout has no key for A");
  EXPECT_FALSE(manager->CurrentStatus().signingIn);
  // The last row asks the application to terminate; that request alone does not disconnect the
  // session here.
  EXPECT_EQ(Kind(), Kind::connected);
}

// Reason 9 has no code of its own, which covers the fallback: the session must still end and must
// carry a code the user interface can use.
TEST_F(HostCommands, ForceDisconnectReasonNineEndsByHost) {
  ConnectUp();
  manager->OnCommand({16, 9, 0, 0});
  exec.RunPending();
  EXPECT_EQ(Kind(), Kind::disconnected);
  EXPECT_EQ(manager->CurrentStatus().sessionEndCode.value_or(""), "ended_by_host");
  EXPECT_TRUE(
      WasLogged("[StreamManager] FORCE_DISCONNECT reason=9 (ended_by_host) \u2014 back to the "
                "machine list"));
}

// The queue runs only after both answers, so this also checks that the ping time is cleared on
// arrival and not in the posted task. If it were cleared later, the second answer would overwrite
// 40 ms with about 140.
TEST_F(HostCommands, TwoResponsesToOnePingSetTheLatencyOnce) {
  ConnectUp();
  manager->SendPing();
  clock.AdvanceSeconds(0.040);
  manager->OnCommand({0x8000, 8, 0, 0});
  clock.AdvanceSeconds(0.100);
  manager->OnCommand({0x8001, 8, 0, 0});
  exec.RunPending();
  EXPECT_NEAR(features->statistics.Metrics().networkLatencyMs, 40, 0.5);
  EXPECT_EQ(Testing::StreamManagerPeer::Liveness(*manager).lastPingTime, 0);
  EXPECT_TRUE(Testing::StreamManagerPeer::Liveness(*manager).lastPongDate.has_value());
  // The second answer is ignored for timing but is still logged.
  EXPECT_EQ(LoggedCount("[StreamManager] OnCommand: cmd=0x8 answered"), 2u);
}

TEST_F(HostCommands, NoKeyCharactersThatCannotShowBecomeASpace) {
  ConnectUp();
  // One unit from each kind that is replaced: a surrogate, a control and a directional mark. The
  // expected text ends in two spaces, one from the sentence and one in place of the character.
  for (uint16_t unit : {0xD800, 0x0000, 0x202E}) {
    manager->OnCommand({20, unit, 0, 0});
    exec.RunPending();
    EXPECT_EQ(manager->CurrentStatus().clipboardStatus.value_or(""),
              "The host keyboard layout has no key for  ")
        << unit;
  }
  // A printable unit above ASCII checks the two-byte encoding, 0xC3 0xA9.
  manager->OnCommand({20, 0x00E9, 0, 0});
  exec.RunPending();
  EXPECT_EQ(manager->CurrentStatus().clipboardStatus.value_or(""),
            "The host keyboard layout has no key for \u00e9");
  // The notice clears itself after four seconds, moved forward on the test's clock.
  exec.Advance(milliseconds(4000));
  EXPECT_FALSE(manager->CurrentStatus().clipboardStatus.has_value());
}

TEST_F(HostCommands, HandshakeSendsIdentityAndNegotiatesUsb) {
  auto& link = ConnectUp();
  // Drops what connecting already sent, so the count below covers the handshake's messages alone.
  link.sent.clear();
  QuorvaneHandshake h;
  // 0x3000 combines 0x1000, which allows tuning, and 0x2000, which asks for the identity message.
  h.capabilities = 0x3000;
  // Bit 0 turns on frame repair; the whole value 3 is also what USB negotiation receives.
  h.capabilities2 = 0x0003;
  manager->OnHandshake(h);
  exec.RunPending();
  EXPECT_TRUE(manager->CurrentStatus().hostAllowsTuning);
  {
    Platform::MutexLock lock(features->media.sequences.lock);
    EXPECT_TRUE(features->media.sequences.hostFrameRepair);
  }
  EXPECT_TRUE(services.Has("usb.negotiate 3"));
  EXPECT_TRUE(services.Has("clipboard.start"));
  ASSERT_EQ(link.sent.size(), 1u);
  EXPECT_EQ(link.sent[0].size(), 20u + 80u);
  // The version and codec are not set in this test, so the line shows the defaults of the
  // handshake structure.
  EXPECT_TRUE(WasLogged("[StreamManager] Server handshake: v7, codec=H.264, caps=0x3000, "
                        "tuning=true, repair=true"));
}

// A machine repeating its handshake (a hostile one sends thousands) must not restart the
// session's USB, clipboard or identity each time; a new link is a new session and does.
TEST_F(HostCommands, RepeatedHandshakeSetsUpTheSessionOncePerLink) {
  // Counts exact matches, since a repeated setup would still satisfy a test that merely asks
  // whether the call was made.
  auto count = [this](const std::string& call) {
    return std::count(services.calls.begin(), services.calls.end(), call);
  };
  QuorvaneHandshake h;
  h.capabilities = 0x3000;
  h.capabilities2 = 0x0003;
  auto& first = ConnectUp();
  first.sent.clear();
  for (int i = 0; i < 50; ++i) {
    // The first handshake differs from the other 49 so that the two rules can be told apart: USB
    // must have used the first value, 3, while frame repair must follow the last, 2, which lacks
    // bit 0.
    h.capabilities2 = static_cast<uint16_t>(i == 0 ? 0x0003 : 0x0002);
    manager->OnHandshake(h);
  }
  // All 50 handshakes are queued before any is handled, so the once-per-link test has to hold
  // inside the posted tasks.
  exec.RunPending();
  EXPECT_EQ(count("usb.negotiate 3"), 1);
  EXPECT_EQ(count("usb.negotiate 2"), 0);
  EXPECT_EQ(count("clipboard.start"), 1);
  EXPECT_EQ(first.sent.size(), 1u);
  // Repeats are still logged, because the line is written before the early return.
  EXPECT_EQ(LoggedCount("[StreamManager] Server handshake:"), 50u);
  {
    Platform::MutexLock lock(features->media.sequences.lock);
    EXPECT_FALSE(
        features->media.sequences.hostFrameRepair); // the latest handshake's fields still apply
  }

  manager->Disconnect();
  services.calls.clear();
  auto& second = ConnectUp();
  second.sent.clear();
  // h still holds 2 from the end of the loop, so the new link negotiates USB with 2. The second
  // call repeats the once-only check on this link.
  manager->OnHandshake(h);
  manager->OnHandshake(h);
  exec.RunPending();
  EXPECT_EQ(count("usb.negotiate 2"), 1);
  EXPECT_EQ(count("clipboard.start"), 1);
  EXPECT_EQ(second.sent.size(), 1u);
}

TEST_F(HostCommands, StatsGiveTheEncodeRateAndOneNoGpuNotice) {
  ConnectUp();
  QuorvaneStats s;
  // 599 tenths give 59.9 frames per second, and mode 7 is unknown and must read as adaptive.
  s.encodeFps = 599;
  s.encoderType = 4;
  s.mode = 7;
  manager->OnStats(s);
  // The second report must not add a notice or a log line, which the count of one below checks.
  manager->OnStats(s);
  exec.RunPending();
  EXPECT_DOUBLE_EQ(features->statistics.Metrics().serverEncodeFPS, 59.9);
  EXPECT_EQ(manager->CurrentStatus().serverMode, StreamingMode::adaptive);
  EXPECT_TRUE(manager->CurrentStatus().showNoGpuNotice);
  EXPECT_EQ(LoggedCount("[StreamManager] host has no GPU"), 1u);
  // Exactly the ten seconds the notice is meant to stay.
  exec.Advance(milliseconds(10000));
  EXPECT_FALSE(manager->CurrentStatus().showNoGpuNotice);
}

TEST_F(HostCommands, SoftwareDecodingShowsItsNoticeOncePerSession) {
  ConnectUp();
  // No queue run is needed before the checks, because NoteFirstPicture sets its status directly.
  manager->NoteFirstPicture(0, false);
  manager->NoteFirstPicture(1, false); // a second monitor's first picture
  EXPECT_FALSE(manager->CurrentStatus().hardwareDecode) << "the HUD reads this";
  EXPECT_EQ(manager->CurrentStatus().deviceGpuNotice,
            std::optional<std::string>(
                "Video is decoded on the processor, so the picture may be slower."));
  EXPECT_EQ(LoggedCount("[StreamManager] this device is not using its graphics hardware"), 1u);
  exec.Advance(milliseconds(10000));
  EXPECT_FALSE(manager->CurrentStatus().deviceGpuNotice.has_value());

  // A hardware decoder's first picture says so and shows nothing.
  manager->Disconnect();
  // Lets work left over from the disconnect finish before the next picture is reported.
  exec.RunPending();
  // The session is disconnected here, yet the decoder kind is still recorded, since it is set
  // before the connection is looked at.
  manager->NoteFirstPicture(0, true);
  EXPECT_TRUE(manager->CurrentStatus().hardwareDecode);
  EXPECT_FALSE(manager->CurrentStatus().deviceGpuNotice.has_value());
}

} // namespace
} // namespace Quorvane::Stream
