// Webcam and microphone: switching, the bitrate control, notices, the messages they send and
// sends from capture threads while the session comes and goes.
#include "app/stream/testing/FakeCaptures.h"
#include "app/stream/testing/ManagerFixture.h"
#include "app/stream/testing/StreamManagerPeer.h"

#include <atomic>
#include <thread>

namespace Quorvane::Stream::Testing {
namespace {

using std::chrono::milliseconds;

class Capture : public ManagerFixture {
protected:
  void SetUp() override {
    exec.RunPending();
    customizeMedia = [this](SessionMediaSide::Parts& media) {
      media.makeWebcam = [this] {
        ++webcamsMade;
        auto cam = std::make_unique<FakeWebcam>();
        cam->refusal = webcamRefusal;
        webcam = cam.get();
        return cam;
      };
      media.makeMic = [this] {
        ++micsMade;
        auto mic_ = std::make_unique<FakeMic>();
        mic_->refusal = micRefusal;
        mic = mic_.get();
        return mic_;
      };
    };
    MakeManager();
  }
  std::vector<QuorvaneCommand> Sent(const FakeSessionLink& link, uint16_t number) const {
    std::vector<QuorvaneCommand> out;
    for (const auto& c : link.Commands())
      if (c.command == number)
        out.push_back(c);
    return out;
  }
  // The bodies of the messages of one type sent on the link.
  std::vector<std::vector<uint8_t>> Bodies(const FakeSessionLink& link, StreamMessageType type) {
    std::vector<std::vector<uint8_t>> out;
    for (const auto& message : link.sent) {
      auto view = ReadStreamMessage(message);
      if (view.Ok() && view->header.TypeByte() == static_cast<uint8_t>(type))
        out.emplace_back(view->body.begin(), view->body.end());
    }
    return out;
  }
  FakeWebcam* webcam = nullptr;
  FakeMic* mic = nullptr;
  int webcamsMade = 0, micsMade = 0;
  std::optional<std::string> micRefusal;    // the microphone made next cannot be opened
  std::optional<std::string> webcamRefusal; // the webcam made next cannot be opened
};

TEST_F(Capture, ToggleWebcamTellsTheMachineOnlyWithALink) {
  auto& link = ConnectUp();
  link.sent.clear();
  features->capture.ToggleWebcam();
  EXPECT_TRUE(features->capture.WebcamEnabled() && webcam->running);
  features->capture.ToggleWebcam();
  EXPECT_FALSE(features->capture.WebcamEnabled() || webcam->running);
  EXPECT_EQ(Sent(link, 10), (std::vector<QuorvaneCommand>{{10, 1, 0, 0}, {10, 0, 0, 0}}));
  EXPECT_EQ(webcamsMade, 1);
  manager->Disconnect();

  // Without a link it switches on; frames are dropped; a later session hears no command 10.
  features->capture.ToggleWebcam();
  EXPECT_TRUE(features->capture.WebcamEnabled());
  const uint8_t data[4] = {1, 2, 3, 4};
  webcam->onEncodedFrame(EncodedWebcamFrame{1, 640, 480, true, data});
  auto& next = ConnectUp();
  EXPECT_TRUE(Sent(next, 10).empty());
  EXPECT_TRUE(Bodies(next, StreamMessageType::webcamFrame).empty());
}

TEST_F(Capture, KeyFrameAndMicPacketBytes) {
  auto& link = ConnectUp();
  features->capture.ToggleWebcam();
  features->capture.ToggleMic();
  std::vector<uint8_t> frame(1200);
  for (size_t i = 0; i < frame.size(); ++i)
    frame[i] = static_cast<uint8_t>(i * 7);
  webcam->onEncodedFrame(EncodedWebcamFrame{7, 640, 480, true, frame});
  const auto bodies = Bodies(link, StreamMessageType::webcamFrame);
  ASSERT_EQ(bodies.size(), 1u);
  ASSERT_EQ(bodies[0].size(), 1216u);
  const std::vector<uint8_t> header = {7, 0, 0, 0, 0x80, 0x02, 0xE0, 0x01,
                                       1, 0, 0, 0, 0xB0, 0x04, 0,    0};
  EXPECT_EQ(std::vector<uint8_t>(bodies[0].begin(), bodies[0].begin() + 16), header);
  EXPECT_TRUE(std::equal(frame.begin(), frame.end(), bodies[0].begin() + 16));

  const uint8_t opus[3] = {0xF8, 0xFF, 0xFE};
  const uint64_t before = HostClockTicks();
  mic->onMicData(opus, 1, 10);
  const auto packets = Bodies(link, StreamMessageType::micAudio);
  ASSERT_EQ(packets.size(), 1u);
  ASSERT_EQ(packets[0].size(), 19u);
  uint64_t stamp = 0;
  for (int i = 7; i >= 0; --i)
    stamp = stamp << 8 | packets[0][i];
  EXPECT_GE(stamp, before);
  EXPECT_EQ(std::vector<uint8_t>(packets[0].begin() + 8, packets[0].end()),
            (std::vector<uint8_t>{0x80, 0xBB, 0, 0, 1, 10, 3, 0, 0xF8, 0xFF, 0xFE}));
}

TEST_F(Capture, MicTogglesWithoutCommandsAndOneCapture) {
  auto& link = ConnectUp();
  link.sent.clear();
  features->capture.ToggleMic();
  EXPECT_TRUE(features->capture.MicEnabled() && mic->running);
  features->capture.ToggleMic();
  EXPECT_FALSE(features->capture.MicEnabled() || mic->running);
  features->capture.ToggleMic();
  EXPECT_EQ(micsMade, 1);
  EXPECT_TRUE(link.Commands().empty());
}

// A microphone that cannot be opened sends the machine nothing, so its switch goes back off, the
// switching says why and the user sees a notice; one that fails after a permission prompt is
// told the same way, and once the device is there the same capture starts.
TEST_F(Capture, AMicrophoneThatCannotOpenGoesBackOffAndSaysWhy) {
  auto& link = ConnectUp();
  micRefusal = "This computer has no microphone.";
  EXPECT_EQ(features->capture.ToggleMic(), micRefusal);
  EXPECT_FALSE(features->capture.MicEnabled());
  EXPECT_FALSE(mic->running);
  ASSERT_TRUE(features->capture.Notice().has_value());
  EXPECT_EQ(*features->capture.Notice(), (WebcamNotice{"Microphone unavailable", *micRefusal}));
  EXPECT_TRUE(
      WasLogged("[StreamManager] microphone could not start: This computer has no microphone."));
  EXPECT_TRUE(Bodies(link, StreamMessageType::micAudio).empty());
  // A failure reported later (after the system asked the user) switches it off as well.
  mic->refusal.reset();
  EXPECT_EQ(features->capture.ToggleMic(), std::nullopt);
  EXPECT_TRUE(features->capture.MicEnabled() && mic->running);
  mic->onStartOutcome(std::string("Microphone access was refused."));
  EXPECT_FALSE(features->capture.MicEnabled());
  EXPECT_EQ(features->capture.Notice()->detail, "Microphone access was refused.");
  // Then it opens.
  EXPECT_EQ(features->capture.ToggleMic(), std::nullopt);
  EXPECT_TRUE(features->capture.MicEnabled() && mic->running);
  EXPECT_EQ(micsMade, 1);
}

// A camera that cannot be opened sends the machine nothing: switched on by the user or at the
// machine's request, its switch stays off, the machine is not told of a webcam, and the user is
// told why; one that fails later (a switch to another camera found none) goes back off and the
// machine hears that it is off. Once the camera opens the same capture starts.
TEST_F(Capture, AWebcamThatCannotOpenGoesBackOffAndSaysWhy) {
  auto& link = ConnectUp();
  link.sent.clear();
  webcamRefusal = "Desk camera could not be opened: Device or resource busy";
  EXPECT_EQ(features->capture.ToggleWebcam(), webcamRefusal);
  EXPECT_FALSE(features->capture.WebcamEnabled());
  EXPECT_FALSE(webcam->running);
  EXPECT_FALSE(features->capture.WebcamBitrateTimerRunning());
  EXPECT_TRUE(Sent(link, 10).empty());
  ASSERT_TRUE(features->capture.Notice().has_value());
  EXPECT_EQ(*features->capture.Notice(), (WebcamNotice{"Webcam unavailable", *webcamRefusal}));
  EXPECT_TRUE(WasLogged("[StreamManager] webcam could not start: " + *webcamRefusal));

  features->capture.SetWebcamAutoOnRequest(true);
  manager->OnCommand({10, 1, 0, 0});
  exec.RunPending();
  EXPECT_FALSE(features->capture.WebcamEnabled()) << "the machine's request meets the same camera";
  EXPECT_TRUE(Sent(link, 10).empty());

  webcam->refusal.reset();
  EXPECT_EQ(features->capture.ToggleWebcam(), std::nullopt);
  EXPECT_TRUE(features->capture.WebcamEnabled() && webcam->running);
  EXPECT_EQ(Sent(link, 10), (std::vector<QuorvaneCommand>{{10, 1, 0, 0}}));
  webcam->onStartOutcome(std::string("No camera is available."));
  EXPECT_FALSE(features->capture.WebcamEnabled());
  EXPECT_FALSE(webcam->running);
  EXPECT_EQ(Sent(link, 10), (std::vector<QuorvaneCommand>{{10, 1, 0, 0}, {10, 0, 0, 0}}));
  EXPECT_EQ(features->capture.Notice()->detail, "No camera is available.");
  EXPECT_EQ(webcamsMade, 1);
}

TEST_F(Capture, LinkClosingSwitchesBothOffWithoutCommand) {
  auto& link = ConnectUp();
  features->capture.ToggleWebcam();
  features->capture.ToggleMic();
  link.sent.clear();
  manager->LinkFoundClosed(link);
  EXPECT_FALSE(features->capture.WebcamEnabled() || features->capture.MicEnabled());
  EXPECT_FALSE(webcam->running || mic->running);
  EXPECT_TRUE(WasLogged("[StreamManager] webcam stopped on disconnect"));
  EXPECT_TRUE(WasLogged("[StreamManager] mic stopped on disconnect"));
  EXPECT_TRUE(Sent(link, 10).empty());
}

TEST_F(Capture, MachineSwitchesTheDevicesOnlyWhenTheUserAllowedIt) {
  ConnectUp();
  manager->OnCommand({10, 1, 0, 0});
  manager->OnCommand({17, 1, 0, 0});
  exec.RunPending();
  EXPECT_FALSE(features->capture.WebcamEnabled() || features->capture.MicEnabled());
  EXPECT_EQ(webcamsMade + micsMade, 0) << "nothing opened";
  features->capture.SetWebcamAutoOnRequest(true);
  features->capture.SetMicAutoOnRequest(true);
  manager->OnCommand({10, 1, 0, 0});
  manager->OnCommand({17, 1, 0, 0});
  exec.RunPending();
  EXPECT_TRUE(features->capture.WebcamEnabled() && webcam->running);
  EXPECT_TRUE(features->capture.MicEnabled() && mic->running);
  EXPECT_TRUE(WasLogged("[StreamManager] webcam auto-enabled by server"));
}

TEST_F(Capture, BitrateSequences) {
  struct Row {
    uint32_t start;
    double latencyMs;
    int ticks;
    std::vector<uint32_t> steps;
  };
  const Row rows[] = {
      {3000000, 200, 3, {2250000, 1687500, 1265625}},
      {7900000, 40, 3, {8000000}}, // then stays
      {3000000, 150, 3, {}},
      {3000000, 60, 3, {}},
      {600000, 400, 3, {500000}},
  };
  // The rule from each start; then the controller, which starts at 3 000 000, applies it on its
  // timer to the running capture.
  for (const auto& r : rows) {
    std::vector<uint32_t> steps;
    uint32_t bps = r.start;
    for (int tick = 0; tick < r.ticks; ++tick) {
      const uint32_t next = CaptureController::NextAdaptiveBitrate(bps, r.latencyMs);
      if (next != bps)
        steps.push_back(next);
      bps = next;
    }
    EXPECT_EQ(steps, r.steps) << r.start << " at " << r.latencyMs;
  }
  features->capture.ToggleWebcam();
  for (const auto& r : rows) {
    features->capture.SetWebcamBitrate(WebcamBitrate::automatic);
    if (r.start != features->capture.WebcamCurrentBitrateBps())
      continue;
    Testing::StreamManagerPeer::Metrics(*manager).networkLatencyMs = r.latencyMs;
    webcam->bitrates.clear();
    exec.Advance(milliseconds(2000 * r.ticks));
    EXPECT_EQ(webcam->bitrates, r.steps) << r.start << " at " << r.latencyMs;
  }
  // A fixed choice: the capture starts there, no control runs.
  features->capture.SetWebcamBitrate(WebcamBitrate::mbps2);
  EXPECT_FALSE(features->capture.WebcamBitrateTimerRunning());
  features->capture.ToggleWebcam();
  features->capture.ToggleWebcam();
  EXPECT_EQ(webcam->initialBps, 2000000u);
  // Back to adaptive while running: 3 000 000 with the control; switching off stops it at once.
  features->capture.SetWebcamBitrate(WebcamBitrate::automatic);
  EXPECT_EQ(features->capture.WebcamCurrentBitrateBps(), 3000000u);
  EXPECT_TRUE(features->capture.WebcamBitrateTimerRunning());
  Testing::StreamManagerPeer::Metrics(*manager).networkLatencyMs = 10;
  exec.Advance(milliseconds(2000));
  EXPECT_EQ(features->capture.WebcamCurrentBitrateBps(), 3250000u);
  features->capture.ToggleWebcam();
  EXPECT_FALSE(features->capture.WebcamBitrateTimerRunning());
  features->capture.ToggleWebcam();
  EXPECT_EQ(features->capture.WebcamCurrentBitrateBps(), 3000000u);
}

TEST_F(Capture, NoticesLastEightSecondsFromTheNewest) {
  features->capture.ToggleWebcam();
  webcam->onCameraNotice("Camera busy", "Another app uses it");
  EXPECT_TRUE(WasLogged("[StreamManager] webcam notice: Camera busy \u2014 Another app uses it"));
  exec.Advance(milliseconds(5000));
  webcam->onCameraNotice("Camera lost", "Unplugged");
  exec.Advance(milliseconds(7990));
  EXPECT_EQ(features->capture.Notice(), (WebcamNotice{"Camera lost", "Unplugged"}));
  exec.Advance(milliseconds(20));
  EXPECT_FALSE(features->capture.Notice());
  EXPECT_TRUE(features->capture.WebcamEnabled()) << "a notice does not switch the camera";
}

TEST_F(Capture, SettingsChangesReachTheRunningCamera) {
  features->capture.ToggleWebcam();
  features->capture.SetWebcamResolution(WebcamResolution::sd480);
  features->capture.SetSelectedCameraID(std::string("usb-2"));
  EXPECT_EQ(webcam->resolution, WebcamResolution::sd480);
  EXPECT_EQ(webcam->device, std::optional<std::string>("usb-2"));
  EXPECT_EQ(webcam->starts, 3) << "restarted for each change";
  EXPECT_TRUE(webcam->running);
}

// A link that only counts, safe to send on from any thread.
class CountingLink final : public SessionLink {
public:
  void Prewarm() override {}
  void Connect(const std::string&, const std::string&, const std::string&) override {}
  uint64_t RecvBytesTotal() const override { return 0; }
  std::optional<uint32_t> PathRttMs() const override { return std::nullopt; }
  uint16_t AdvertisedCaps2() const override { return 0; }
  std::string RelayName() const override { return {}; }
  std::string EndpointName() const override { return {}; }
  SendResult Send(std::span<const uint8_t>) override {
    ++sends;
    return SendResult::queued;
  }
  SendResult SendFrameAck(uint32_t, uint32_t) override { return SendResult::queued; }
  void SendMonitorLayout(const std::vector<QuorvaneMonitorDesc>&) override {}
  std::string TransportDescription() const override { return "counting"; }
  void Close() override {}
  void StopDelivery() override {}
  std::atomic<uint64_t> sends{0};
};

TEST_F(Capture, CaptureThreadsSendWhileSessionsComeAndGo) {
  std::vector<std::shared_ptr<CountingLink>> made;
  customize = [&](StreamSessionEnvironment& env) {
    env.links = standIns.Links([&](const LinkRequest&, std::weak_ptr<SessionLinkEvents>) {
      made.push_back(std::make_shared<CountingLink>());
      return made.back();
    });
  };
  MakeManager();
  std::atomic<bool> stop{false};
  const uint8_t data[64] = {};
  auto webcamThread = std::thread([&] {
    while (!stop)
      features->capture.SendWebcamFrame(EncodedWebcamFrame{1, 64, 64, false, data});
  });
  auto micThread = std::thread([&] {
    while (!stop)
      features->capture.SendMicAudio(data, 1, 10);
  });
  for (int i = 0; i < 200; ++i) {
    manager->ConnectViaBroker("m", "t", {"wss://rv.test"}, "");
    std::shared_ptr<CountingLink> link = made.back();
    manager->LinkEstablished(*link, "direct");
    exec.RunPending();
    manager->Disconnect();
    exec.RunPending();
  }
  stop = true;
  webcamThread.join();
  micThread.join();
  // Once no link is attached, nothing more reaches any link.
  uint64_t total = 0;
  for (const auto& link : made)
    total += link->sends;
  features->capture.SendMicAudio(data, 1, 10);
  uint64_t after = 0;
  for (const auto& link : made)
    after += link->sends;
  EXPECT_EQ(after, total);
}

} // namespace
} // namespace Quorvane::Stream::Testing
