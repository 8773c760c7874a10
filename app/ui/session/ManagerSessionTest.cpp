// The shell's view of the real session controller: each panel control reaches the controller and
// the machine, or says why it cannot; the state report and the observables follow the controller,
// the machine's own switches included.

#include "app/ui/session/ManagerSession.h"

#include "app/channels/testing/FakeCameraSystem.h"
#include "app/stream/testing/FakeCaptures.h"
#include "app/stream/testing/ManagerFixture.h"
#include "app/stream/testing/StreamManagerPeer.h"

namespace Quorvane::Ui {
namespace {

using Shell::ControlOutcome;
using Stream::QuorvaneCommand;

// Fixture that puts a ManagerSession on the base fixture's manager and features, with a fake
// microphone and webcam whose opening can be made to fail.
class ManagerSessionTest : public Stream::Testing::ManagerFixture {
protected:
  void SetUp() override {
    // The factories read the refusal fields when a device is made, not here, so a test can set
    // them after SetUp. The session comes after the base SetUp because it dereferences features.
    customizeMedia = [this](Stream::SessionMediaSide::Parts& media) {
      media.makeMic = [this] {
        auto mic = std::make_unique<Stream::Testing::FakeMic>();
        mic->refusal = micRefusal;
        return mic;
      };
      media.makeWebcam = [this] {
        auto made = std::make_unique<Stream::Testing::FakeWebcam>();
        made->refusal = webcamRefusal;
        // Ownership goes to the caller with the return; this plain pointer is the test's handle on
        // the latest fake and is valid only while its owner keeps it.
        webcam = made.get();
        return made;
      };
    };
    ManagerFixture::SetUp();
    session = std::make_unique<ManagerSession>(
        exec, manager, *features, cameras,
        [this](bool on) {
          // Records the request and also applies it to the options, so the session's all-screens
          // observable changes as a result of the call.
          allScreensCalls.push_back(on);
          features->options.ShareWithLayout().useAllScreens = on;
        },
        ManagerSession::Windows{.perMonitorWindowCount = [] { return size_t{0}; },
                                .bringStreamWindowsToFront = [] {}});
  }
  // The commands the machine got since the last call.
  std::vector<QuorvaneCommand> Sent(Stream::Testing::FakeSessionLink& link) {
    // The link hands back its whole history, so the new part is what lies past seen: with 5
    // commands and seen at 3, the last two.
    auto all = link.Commands();
    std::vector<QuorvaneCommand> fresh(all.begin() + static_cast<long>(seen), all.end());
    // Counted before pings are dropped, since seen indexes the unfiltered history. It follows a
    // single link, so a test should not pass a second one.
    seen = all.size();
    std::erase_if(fresh, [](const QuorvaneCommand& c) { return c.command == 8; }); // pings
    return fresh;
  }
  // A control that acted returns no outcome, which becomes the empty string the checks compare
  // with.
  static std::string Code(const ControlOutcome& outcome) { return outcome ? outcome->code : ""; }

  Channels::FakeCameraSystem cameras;
  std::vector<bool> allScreensCalls;
  std::unique_ptr<ManagerSession> session;
  size_t seen = 0;
  std::optional<std::string> micRefusal;    // the microphone cannot be opened
  std::optional<std::string> webcamRefusal; // the camera is listed but cannot be opened
  Stream::Testing::FakeWebcam* webcam = nullptr;
};

TEST_F(ManagerSessionTest, ControlsReachTheMachineOrSayWhyNot) {
  auto& link = ConnectUp();
  // Discards what connecting sent, so the first case sees only its own commands.
  Sent(link);
  micRefusal = "This computer has no microphone.";
  // The cases run in order on one session, so state carries from one to the next. Quality 70000
  // goes out as 65535, the largest 16-bit value. The hint position succeeds yet sends nothing, so
  // an empty machine list does not by itself mean a refusal.
  struct Case {
    const char* name;
    std::function<ControlOutcome()> control;
    std::string refusal;                  // empty: it acted
    std::vector<QuorvaneCommand> machine; // what the machine got
  } cases[] = {
      {"mode", [&] { return session->SetStreamingMode("responsive"); }, "", {{7, 2, 0, 0}}},
      {"quality", [&] { return session->SetStreamQuality(70000); }, "", {{2, 65535, 0, 0}}},
      {"test page", [&] { return session->SetTestPage(true); }, "", {{31, 1, 0, 0}}},
      {"tunable without the machine's leave",
       [&] { return session->SetHostTunable(4, true); },
       "tuning_unavailable",
       {}},
      {"webcam without a camera", [&] { return session->ToggleWebcam(); }, "no_camera", {}},
      {"a camera not connected",
       [&] { return session->SetSelectedCamera(std::string("/dev/video9")); },
       "no_camera",
       {}},
      {"hint position", [&] { return session->SetMenuHintPosition("right"); }, "", {}},
      {"a microphone that cannot be opened",
       [&] { return session->ToggleMic(); },
       "mic_unavailable",
       {}},
      {"unknown option",
       [&] { return session->SetClientOption("volume", true); },
       "unknown_option",
       {}},
      {"colour 4:4:4 off",
       [&] { return session->SetClientOption("colour444", false); },
       "",
       {{28, 0xFFF8, 2, 0}}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Code(c.control()), c.refusal) << c.name;
    // Checked for refused controls too: a refusal must leave the machine without any command.
    EXPECT_EQ(Sent(link), c.machine) << c.name;
  }
  // Lifts the condition behind the tuning_unavailable case above. The bad_value check below
  // depends on it, as it shows the number being judged once tuning is allowed.
  Stream::Testing::StreamManagerPeer::SetStatus(*manager, &Stream::SessionStatus::hostAllowsTuning,
                                                true);
  EXPECT_EQ(Code(session->SetHostTunableValue(7, 12)), "");
  EXPECT_EQ(Sent(link), (std::vector<QuorvaneCommand>{{22, 7, 12, 0}}));
  EXPECT_EQ(Code(session->SetHostTunable(6, true)), "bad_value") << "6 names no tunable";
  cameras.Add("/dev/video0", "Desk camera");
  EXPECT_EQ(Code(session->SetSelectedCamera(std::string("/dev/video0"))), "");
  // Listed, but it will not open: the switch says so and the machine hears of no webcam.
  webcamRefusal = "Desk camera could not be opened: Device or resource busy";
  // Kept whole because the message is compared as well as the code: the device's own reason must
  // reach the user unchanged.
  const auto refused = session->ToggleWebcam();
  EXPECT_EQ(Code(refused), "webcam_unavailable");
  EXPECT_EQ(refused ? refused->message : "", *webcamRefusal);
  EXPECT_EQ(Sent(link), std::vector<QuorvaneCommand>{});
  EXPECT_FALSE(features->capture.WebcamEnabled());
  // Proves a webcam was made and failed on opening, unlike the earlier no_camera case, and guards
  // the dereference below.
  ASSERT_NE(webcam, nullptr);
  // webcamRefusal is still set, so a newly made webcam would refuse again. The next toggle
  // succeeds only if the fake already made is used once more.
  webcam->refusal.reset();
  EXPECT_EQ(Code(session->ToggleWebcam()), "");
  EXPECT_EQ(Sent(link), (std::vector<QuorvaneCommand>{{10, 1, 0, 0}}));
  cameras.cameras.clear();
  EXPECT_EQ(Code(session->ToggleWebcam()), "") << "switching off never needs a camera";
  EXPECT_EQ(Sent(link), (std::vector<QuorvaneCommand>{{10, 0, 0, 0}}));
}

TEST_F(ManagerSessionTest, TheStateAndObservablesFollowTheController) {
  ConnectUp();
  session->SetMenuHintPosition("left");
  session->SetClientOption("invertScroll", true);
  session->SetClientOption("compositorPath", true);
  session->SetWebcamBitrate("mbps4");
  // The preset asks for responsive mode and quality 40, which Settings shows at once. The current
  // preset stays empty until the machine has reported both values, and serverMode keeps showing
  // the reported adaptive.
  session->ApplyQualityPreset("smooth");
  auto settings = session->Settings();
  EXPECT_EQ(settings.menuHintPosition, "left");
  EXPECT_TRUE(settings.invertScroll);
  EXPECT_TRUE(settings.displayLayerPath);
  EXPECT_EQ(settings.webcamBitrate, "mbps4");
  EXPECT_EQ(settings.currentQualityPreset, std::nullopt) << "not yet reported by the machine";
  // The panel's controls show what was asked at once; the machine's report catches up later.
  EXPECT_EQ(settings.streamingMode, "responsive");
  EXPECT_EQ(settings.streamQuality, 40);
  EXPECT_EQ(settings.serverMode, "adaptive");
  EXPECT_FALSE(settings.testPage);
  session->SetTestPage(true);
  EXPECT_TRUE(session->Settings().testPage);
  session->SetTestPage(false);
  EXPECT_FALSE(session->Settings().testPage);
  Stream::Testing::StreamManagerPeer::SetStatus(*manager, &Stream::SessionStatus::serverMode,
                                                Stream::StreamingMode::responsive);
  Stream::Testing::StreamManagerPeer::SetStatus(*manager, &Stream::SessionStatus::serverQuality,
                                                40);
  EXPECT_EQ(session->Settings().currentQualityPreset, "smooth");

  // The machine switches HDR and its saved colour settings; a join choice comes and goes.
  std::vector<bool> hdr, colour444, allScreens, choice;
  // The callbacks write to the vectors by reference; the vectors are declared first, so they
  // outlive the subscriptions.
  auto w1 = session->Hdr10Enabled().Subscribe([&](bool on) { hdr.push_back(on); });
  auto w2 = session->Colour444Enabled().Subscribe([&](bool on) { colour444.push_back(on); });
  auto w3 = session->UseAllScreens().Subscribe([&](bool on) { allScreens.push_back(on); });
  auto w4 = session->JoinChoicePresent().Subscribe([&](bool up) { choice.push_back(up); });
  // Brings in the starting values before anything changes; they are the first entries the counts
  // below rely on.
  exec.RunPending();
  features->options.HostHdrSwitched(true);
  features->options.ApplyHostSavedSettings(0x0004, 0, 80, 0);
  features->join.OnPeerName("Laptop");
  features->join.OnMachineInUse(30, 3);
  // Asks for the opposite of the present value, so there is a real change whatever the default is.
  session->SetClientOption("useAllScreens", !features->options.UseAllScreens());
  // Runs while the join choice is still up, so that state is delivered before the next call with 0
  // withdraws it.
  exec.RunPending();
  features->join.OnMachineInUse(0, 3);
  exec.RunPending();
  // Calling back() on an empty vector is undefined, so the test stops here if nothing arrived.
  ASSERT_FALSE(hdr.empty());
  EXPECT_TRUE(hdr.back());
  ASSERT_FALSE(colour444.empty());
  EXPECT_FALSE(colour444.back());
  EXPECT_EQ(allScreensCalls.size(), 1u);
  // One starting value plus one change. Only their difference is checked, which leaves the default
  // free.
  ASSERT_EQ(allScreens.size(), 2u);
  EXPECT_NE(allScreens[0], allScreens[1]);
  EXPECT_EQ(choice, (std::vector<bool>{false, true, false}));
}

// The panel's statistics row reads the session's own path health, latency history and
// per-screen rates, not placeholders.
TEST_F(ManagerSessionTest, TheStatisticsCarryThePathHealthHistoryAndScreens) {
  ConnectUp();
  // Each pass overwrites the status and then calls PathVerdict, which takes the sample. Against a
  // minimum of 20, the round trip of 80 is the one counted as degraded, giving 4 samples and 1
  // degraded.
  for (int rtt : {30, 80, 30, 30}) {
    Stream::Testing::StreamManagerPeer::SetStatus(*manager, &Stream::SessionStatus::pathRttMs, rtt);
    Stream::Testing::StreamManagerPeer::SetStatus(*manager, &Stream::SessionStatus::pathMinRttMs,
                                                  20);
    manager->PathVerdict();
  }
  const auto health = session->Health();
  EXPECT_EQ(health.sessionSamples, 4);
  EXPECT_EQ(health.sessionDegraded, 1);
  EXPECT_EQ(health.verdict, features->pathHealth.State().verdict);

  // Stored as pairs but reported as two parallel lists, with the rate rounded to two decimals:
  // 0.125 becomes 0.13.
  Stream::Testing::StreamManagerPeer::LatencyHistory(*manager) = {{13, 4.1}, {20, 0.125}};
  Stream::HudSample sample;
  sample.valid = true;
  sample.streams[0].arrivedFps = 59.6;
  sample.streams[0].arrivedBps = 8'000'000;
  hud.sample = sample;
  // The row joins two sources by index: rates from stream 0 and size from monitor 0. Thus 59.6
  // frames shows as 60, and 8,000,000 bits per second as 8.0.
  Stream::Testing::StreamManagerPeer::MonitorGeometry(*manager)[0] = {
      .id = 0, .w = 1920, .h = 1080};
  const auto stats = session->Stats();
  EXPECT_EQ(stats.history, (Shell::Json{{"rtt", {13, 20}}, {"mbps", {4.1, 0.13}}}));
  // Stops the test before element 0 is read if the list is empty.
  ASSERT_EQ(stats.hudSamplesByMonitor.size(), 1u) << stats.hudSamplesByMonitor.dump();
  const auto& screen = stats.hudSamplesByMonitor[0];
  // The fallback values here and below differ from the expected ones, so a missing key fails the
  // check.
  EXPECT_EQ(screen.value("id", -1), 0);
  EXPECT_EQ(screen.value("arrivedFps", -1), 60);
  EXPECT_EQ(screen.value("mbps", -1.0), 8.0);
  EXPECT_EQ(screen.value("size", ""), "1920 \u00d7 1080");
}

} // namespace
} // namespace Quorvane::Ui
