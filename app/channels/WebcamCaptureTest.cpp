// The webcam on scripted cameras and a scripted encoder: the chooser, the notices, the watchdog,
// a vanished camera and the frames that reach the machine.
#include "app/channels/WebcamCapture.h"
#include "app/channels/testing/FakeCameraSystem.h"
#include "app/channels/testing/FakeCapturePermission.h"
#include "app/channels/testing/FakeVideoEncoder.h"
#include "platform/core/testing/FakeClock.h"
#include "platform/core/testing/ManualExecutor.h"
#include "platform/core/testing/ManualSerialQueue.h"
#include "platform/testing/DeathTestStyle.h"
#include "platform/testing/StandIn.h"

#include <gtest/gtest.h>

#include <algorithm>

namespace Quorvane::Channels {
namespace {

// The scripted encoder, with a look at each encode: what the bitrate is as it starts.
class WatchedEncoder final : public VideoEncoder {
public:
  WatchedEncoder(int width, int height, std::function<void(int bitrate)> watch)
      : inner_(width, height, 3), watch_(std::move(watch)) {}
  std::optional<Output> Encode(const CameraFrame& frame) override {
    if (watch_)
      watch_(inner_.bitrate);
    return inner_.Encode(frame);
  }
  void SetBitrate(int bitsPerSecond) override { inner_.SetBitrate(bitsPerSecond); }

private:
  FakeVideoEncoder inner_;
  std::function<void(int)> watch_;
};

struct WebcamRig {
  Platform::FakeClock clock;
  Platform::ManualExecutor main{clock};
  Platform::ManualSerialQueue queue;
  FakeCameraSystem cameras;
  FakeCapturePermission permission;
  std::vector<std::string> logs;
  std::vector<std::pair<std::string, std::string>> notices;
  std::vector<bool> outcomes;
  std::vector<std::string> alerts;
  std::vector<EncodedFrame> frames;
  std::vector<double> rates;
  std::shared_ptr<WebcamCapture> webcam;
  // Called as each frame's encode starts, with the encoder's bitrate then.
  std::function<void(int)> onEncode;

  WebcamRig() {
    WebcamEnvironment env{
        .cameras = &cameras,
        .makeEncoder =
            [this](int w, int h, int) {
              return std::make_unique<WatchedEncoder>(w, h, [this](int bitrate) {
                if (onEncode)
                  onEncode(bitrate);
              });
            },
        .main = &main,
        .sampleQueue = &queue,
        .clock = &clock,
        .permission = &permission,
        .showAlertIfEnabled = [this](const PermissionAlertText& t) { alerts.push_back(t.message); },
        .log = [this](std::string_view l) { logs.emplace_back(l); }};
    webcam = WebcamCapture::Create(env);
    webcam->onCameraNotice = [this](const std::string& t, const std::string& d) {
      notices.emplace_back(t, d);
    };
    webcam->onStartOutcome = [this](bool ok) { outcomes.push_back(ok); };
    webcam->onEncodedFrame = [this](const EncodedFrame& f) { frames.push_back(f); };
    webcam->onFPSUpdate = [this](double r) { rates.push_back(r); };
  }
  void Settle() {
    while (main.RunPending() + queue.RunPending() > 0) {
    }
  }
  bool Logged(const std::string& line) const {
    return std::find(logs.begin(), logs.end(), line) != logs.end();
  }
  void Frame(FakeCameraSystem::FakeCamera& camera, int w = 1280, int h = 720) {
    ASSERT_TRUE(camera.deliver) << camera.info.name << " is not streaming";
    camera.deliver(CameraFrame{w, h, {}});
    Settle();
  }
};

// A webcam made without a collaborator would fail only when the user first turns it on, or fail
// there without a word: it cannot be made without each. Only the alert may be left out.
using MakeEncoder = std::function<std::unique_ptr<VideoEncoder>(int, int, int)>;
template <class E>
constexpr bool kWebcamWithoutAlert = requires(CameraSystem* c, MakeEncoder e,
                                              Platform::MainExecutor* m, Platform::SerialQueue* q,
                                              Platform::Clock* k, CapturePermission* p, LogSink l) {
  E{.cameras = c,
    .makeEncoder = e,
    .main = m,
    .sampleQueue = q,
    .clock = k,
    .permission = p,
    .log = l};
};
template <class E>
constexpr bool kWebcamWithoutClock = requires(CameraSystem* c, MakeEncoder e,
                                              Platform::MainExecutor* m, Platform::SerialQueue* q,
                                              CapturePermission* p, LogSink l) {
  E{.cameras = c, .makeEncoder = e, .main = m, .sampleQueue = q, .permission = p, .log = l};
};
template <class E>
constexpr bool kWebcamWithoutLog = requires(CameraSystem* c, MakeEncoder e,
                                            Platform::MainExecutor* m, Platform::SerialQueue* q,
                                            Platform::Clock* k, CapturePermission* p) {
  E{.cameras = c, .makeEncoder = e, .main = m, .sampleQueue = q, .clock = k, .permission = p};
};
static_assert(kWebcamWithoutAlert<WebcamEnvironment>);
static_assert(!kWebcamWithoutClock<WebcamEnvironment>);
static_assert(!kWebcamWithoutLog<WebcamEnvironment>);

// An encoder factory passed on empty stops at once rather than at the first start.
TEST(WebcamCaptureDeathTest, AnEmptyEncoderFactoryIsRefused) {
  Platform::Testing::UseSafeDeathTestStyle();
  const MakeEncoder none;
  const auto make = [&] {
    WebcamEnvironment env{.cameras = Platform::Testing::StandIn<CameraSystem>(),
                          .makeEncoder = none,
                          .main = Platform::Testing::StandIn<Platform::MainExecutor>(),
                          .sampleQueue = Platform::Testing::StandIn<Platform::SerialQueue>(),
                          .clock = Platform::Testing::StandIn<Platform::Clock>(),
                          .permission = Platform::Testing::StandIn<CapturePermission>(),
                          .log = [](std::string_view) {}};
    (void)env;
  };
  EXPECT_DEATH(make(), "a required collaborator was given empty");
}

TEST(WebcamChooser, APreferredCameraThatIsGoneFallsBackWithoutANotice) {
  WebcamRig rig;
  auto builtIn = rig.cameras.Add("usb-1", "Integrated Camera", true);
  rig.cameras.defaultId = "usb-1";
  rig.webcam->preferredDeviceID = "usb-9";
  rig.webcam->Start();
  EXPECT_TRUE(rig.Logged("[WebcamCapture] preferred device id=usb-9 NOT FOUND"));
  EXPECT_TRUE(rig.Logged("[WebcamCapture] using device id=usb-1 name=Integrated Camera"));
  EXPECT_TRUE(rig.notices.empty());
  EXPECT_EQ(rig.outcomes, std::vector<bool>{true});
  EXPECT_EQ(builtIn->startedWith->width, 1280) << "the exact size at 30 fps";
}

TEST(WebcamChooser, ASleepingPreferredCameraIsSkippedWithANotice) {
  WebcamRig rig;
  auto lid = rig.cameras.Add("int", "Integrated Camera", true);
  lid->suspended = true;
  rig.cameras.Add("ext", "Desk Camera");
  rig.webcam->preferredDeviceID = "int";
  rig.webcam->Start();
  EXPECT_TRUE(rig.Logged("[WebcamCapture] skipping Integrated Camera: suspended"));
  ASSERT_EQ(rig.notices.size(), 1u);
  EXPECT_EQ(rig.notices[0],
            (std::pair<std::string, std::string>{
                "Using Desk Camera", "Integrated Camera is off while the lid is closed."}));
}

TEST(WebcamWatchdog, ASilentOnlyCameraEndsInNoCameraAvailable) {
  WebcamRig rig;
  rig.cameras.Add("c1", "Silent Cam");
  rig.webcam->Start();
  rig.main.Advance(std::chrono::milliseconds(2999));
  EXPECT_TRUE(rig.notices.empty());
  rig.main.Advance(std::chrono::milliseconds(1));
  EXPECT_TRUE(
      rig.Logged("[WebcamCapture] no frames from Silent Cam in 3s, trying the next camera"));
  ASSERT_EQ(rig.notices.size(), 1u);
  EXPECT_EQ(rig.notices[0].first, "No camera available");
  EXPECT_EQ(rig.notices[0].second,
            "Silent Cam is not sending video. Connect a camera to use one in this session.");
  EXPECT_EQ(rig.outcomes, (std::vector<bool>{true, false})) << "the switch goes off";
  EXPECT_EQ(rig.webcam->LastFailure(), "No camera is available. Silent Cam is not sending video. "
                                       "Connect a camera to use one in this session.");
  EXPECT_FALSE(rig.webcam->Running());
}

TEST(WebcamWatchdog, AFrameInTimeKeepsTheCamera) {
  WebcamRig rig;
  auto cam = rig.cameras.Add("c1", "Cam");
  rig.webcam->Start();
  rig.Frame(*cam);
  rig.main.Advance(std::chrono::milliseconds(5000));
  EXPECT_TRUE(rig.webcam->Running());
  EXPECT_TRUE(rig.notices.empty());
}

TEST(WebcamDisconnect, AVanishedCameraGivesWayToTheNext) {
  WebcamRig rig;
  auto first = rig.cameras.Add("c1", "First");
  auto second = rig.cameras.Add("c2", "Second");
  rig.webcam->Start();
  rig.Frame(*first);
  first->connected = false;
  first->gone(); // ENODEV from the device
  rig.Settle();
  EXPECT_TRUE(rig.Logged("[WebcamCapture] First was disconnected, trying the next camera"));
  ASSERT_EQ(rig.notices.size(), 1u);
  EXPECT_EQ(rig.notices[0],
            (std::pair<std::string, std::string>{"Using Second", "First is disconnected."}));
  rig.Frame(*second);
  EXPECT_EQ(rig.frames.size(), 2u);
}

TEST(WebcamFrames, IdsRunOnAndParameterSetsLeadKeyFramesOnly) {
  WebcamRig rig;
  auto cam = rig.cameras.Add("c1", "Cam");
  rig.webcam->Start();
  for (int i = 0; i < 4; ++i)
    rig.Frame(*cam);
  ASSERT_EQ(rig.frames.size(), 4u);
  const std::vector<uint8_t> keyData = {0, 0,    0,    1, 0x67, 0x4D, 0, 0,    0,
                                        1, 0x68, 0xEE, 0, 0,    0,    1, 0x65, 0x88};
  EXPECT_EQ(rig.frames[0].data, keyData);
  EXPECT_TRUE(rig.frames[0].isKeyframe);
  EXPECT_EQ(rig.frames[1].data, (std::vector<uint8_t>{0, 0, 0, 1, 0x41, 0x9A}));
  EXPECT_TRUE(rig.frames[3].isKeyframe); // a GOP of 3
  rig.webcam->Stop();
  rig.Settle();
  rig.webcam->Start();
  rig.Frame(*cam);
  EXPECT_EQ(rig.frames.back().frameId, 5u);
  EXPECT_EQ(rig.frames.back().data, keyData) << "a new encoder starts with a key frame";
  // A new picture size makes a new encoder.
  rig.Frame(*cam, 640, 480);
  EXPECT_EQ(rig.frames.back().width, 640);
  EXPECT_TRUE(rig.frames.back().isKeyframe);
}

TEST(WebcamFrames, FramesQueuedBeforeStopAreNotEncoded) {
  WebcamRig rig;
  auto cam = rig.cameras.Add("c1", "Cam");
  rig.webcam->Start();
  cam->deliver(CameraFrame{1280, 720, {}});
  rig.webcam->Stop();
  rig.Settle();
  EXPECT_TRUE(rig.frames.empty());
}

TEST(WebcamFrames, FramesTheEncoderHasNotReachedGiveWayToTheNewest) {
  // A slow encoder (the sample queue not running) while the camera keeps sending 4 MB frames:
  // one waits, not every copy, and the one encoded is the newest.
  WebcamRig rig;
  auto cam = rig.cameras.Add("c1", "Cam");
  rig.webcam->Start();
  rig.Settle();
  for (int i = 0; i < 50; ++i)
    cam->deliver(CameraFrame{1280 + 2 * i, 720, WebcamFormat::Pixel::yuyv,
                             std::vector<uint8_t>(4 << 20, uint8_t(i))});
  EXPECT_EQ(rig.queue.RunPending(), 1u) << "one task for the whole burst";
  rig.Settle();
  ASSERT_EQ(rig.frames.size(), 1u);
  EXPECT_EQ(rig.frames[0].width, 1280 + 2 * 49);
  cam->deliver(CameraFrame{1280, 720, {}}); // the queue asks for the encoder again afterwards
  rig.Settle();
  EXPECT_EQ(rig.frames.size(), 2u);
}

// An encoder slower than the camera always finds the next frame waiting when it is done. The
// bitrate changes the rate control asks for meanwhile reach it before that next frame: a drain
// that took frame after frame held them back for as long as the camera ran.
TEST(WebcamFrames, ABitrateChangeReachesAnEncoderSlowerThanTheCamera) {
  WebcamRig rig;
  auto cam = rig.cameras.Add("c1", "Cam");
  rig.webcam->Start();
  std::vector<int> bitrates;
  rig.onEncode = [&](int bitrate) {
    bitrates.push_back(bitrate);
    if (bitrates.size() > 4)
      return;
    cam->deliver(CameraFrame{1280, 720, {}}); // the next frame arrives while this one encodes
    rig.webcam->UpdateBitrate(1000000 * static_cast<int>(bitrates.size()));
  };
  rig.Frame(*cam);
  EXPECT_EQ(bitrates, (std::vector<int>{0, 1000000, 2000000, 3000000, 4000000}));
  EXPECT_EQ(rig.frames.size(), 5u);
}

// The camera restarts before the sample queue ran the drain its last frame asked for: the new
// camera's first frame waits for that drain and is encoded as its own, not dropped as one of the
// stopped camera's.
TEST(WebcamFrames, ARestartedCamerasFirstFrameIsEncodedByTheEarlierDrain) {
  WebcamRig rig;
  auto cam = rig.cameras.Add("c1", "Cam");
  rig.webcam->Start();
  cam->deliver(CameraFrame{1280, 720, {}});
  rig.webcam->Stop();
  rig.webcam->Start();
  cam->deliver(CameraFrame{640, 480, {}});
  rig.Settle();
  ASSERT_EQ(rig.frames.size(), 1u);
  EXPECT_EQ(rig.frames[0].width, 640);
}

TEST(WebcamFrames, TheFrameRateIsReportedOnceASecond) {
  WebcamRig rig;
  auto cam = rig.cameras.Add("c1", "Cam");
  rig.webcam->Start();
  for (int i = 0; i <= 30; ++i) {
    rig.Frame(*cam);
    rig.clock.Advance(std::chrono::microseconds(33334));
  }
  ASSERT_EQ(rig.rates.size(), 2u); // 0 at start, then the first window
  EXPECT_NEAR(rig.rates[1], 30, 1);
}

TEST(WebcamStart, WhileRunningOrWithoutPermission) {
  WebcamRig rig;
  rig.cameras.Add("c1", "Cam");
  rig.webcam->Start();
  rig.webcam->Start();
  EXPECT_TRUE(rig.Logged("[WebcamCapture] start() skipped — session already running"));
  EXPECT_EQ(rig.cameras.cameras[0]->starts, 1);

  WebcamRig denied;
  denied.cameras.Add("c1", "Cam");
  denied.permission.current = CapturePermission::Status::denied;
  denied.webcam->Start();
  denied.Settle();
  EXPECT_EQ(denied.alerts, std::vector<std::string>{"Camera access required"});
  EXPECT_EQ(denied.outcomes, std::vector<bool>{false});
  EXPECT_EQ(denied.webcam->LastFailure(), "Camera access was refused.");
}

} // namespace
} // namespace Quorvane::Channels
