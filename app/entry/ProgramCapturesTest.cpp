// The session controller's webcam and microphone as the program makes them, over scripted
// cameras, a scripted encoder and a scripted sound source: the controller's settings reach the
// capture, and encoded frames and Opus packets reach its callbacks from the captures' own queues.

#include "app/entry/ProgramCaptures.h"
#include "app/channels/testing/FakeCameraSystem.h"
#include "app/channels/testing/FakeVideoEncoder.h"
#include "platform/audio/testing/FakeAudioInput.h"
#include "platform/core/testing/FakeClock.h"
#include "platform/core/testing/ManualExecutor.h"

#include <gtest/gtest.h>

#include <mutex>
#include <thread>

namespace Quorvane::Entry {
namespace {

using namespace std::chrono_literals;

struct CaptureRig {
  Platform::FakeClock clock;
  Platform::ManualExecutor main{clock};
  Channels::FakeCameraSystem cameras;
  std::shared_ptr<Platform::FakeAudioInput::Shared> sound =
      std::make_shared<Platform::FakeAudioInput::Shared>();
  std::mutex mutex; // guards the records below (written on the captures' queues)
  std::vector<std::tuple<uint32_t, uint16_t, uint16_t, bool, size_t>> frames;
  std::vector<std::tuple<size_t, uint8_t, uint8_t>> packets;

  CaptureEnvironment Environment() {
    return {
        .main = main,
        .clock = clock,
        .cameras = cameras,
        .makeEncoder = [](int w, int h,
                          int) { return std::make_unique<Channels::FakeVideoEncoder>(w, h, 3); },
        .makeInput = [shared =
                          sound] { return std::make_unique<Platform::FakeAudioInput>(shared); },
        .log = [](std::string_view) {}};
  }
  template <class Done> bool WaitFor(Done done) {
    for (int i = 0; i < 5000; ++i) {
      main.RunPending();
      {
        std::lock_guard lock(mutex);
        if (done())
          return true;
      }
      std::this_thread::sleep_for(1ms);
    }
    return false;
  }
};

TEST(ProgramCaptures, TheWebcamTakesTheControllersChoicesAndHandsOnEncodedFrames) {
  CaptureRig rig;
  rig.cameras.Add("desk", "Desk Camera");
  auto wanted = rig.cameras.Add("usb", "USB Camera");
  auto webcam = ProgramWebcamFactory(rig.Environment())();
  webcam->onEncodedFrame = [&](const Stream::EncodedWebcamFrame& f) {
    std::lock_guard lock(rig.mutex);
    rig.frames.emplace_back(f.frameId, f.width, f.height, f.keyFrame, f.data.size());
  };
  webcam->SetPreferredDevice(std::string("usb"));
  webcam->SetTargetResolution(Stream::WebcamResolution::hd1080);
  webcam->SetInitialBitrate(2000000);
  webcam->Start();
  rig.main.RunPending();
  ASSERT_TRUE(wanted->deliver) << "the preferred camera runs";
  ASSERT_TRUE(wanted->startedWith);
  EXPECT_EQ(wanted->startedWith->width, 1920) << "the controller's resolution";
  wanted->deliver(Channels::CameraFrame{1920, 1080, Channels::WebcamFormat::Pixel::mjpeg, {}});
  ASSERT_TRUE(rig.WaitFor([&] { return !rig.frames.empty(); }));
  auto [id, width, height, key, size] = rig.frames[0];
  EXPECT_EQ(width, 1920);
  EXPECT_EQ(height, 1080);
  EXPECT_TRUE(key);
  EXPECT_GT(size, 0u);
  webcam->Stop();
  EXPECT_FALSE(wanted->deliver) << "stopped";
  webcam->Start();
  rig.main.RunPending();
  EXPECT_TRUE(wanted->deliver) << "started again";
  webcam.reset(); // stops and joins its queue
  EXPECT_FALSE(wanted->deliver);
}

TEST(ProgramCaptures, TheMicrophoneHandsOnOpusPacketsOfTenMilliseconds) {
  CaptureRig rig;
  auto mic = ProgramMicFactory(rig.Environment())();
  mic->onMicData = [&](std::span<const uint8_t> packet, uint8_t channels, uint8_t ms) {
    std::lock_guard lock(rig.mutex);
    rig.packets.emplace_back(packet.size(), channels, ms);
  };
  mic->RequestPermissionAndStart();
  rig.main.RunPending();
  ASSERT_TRUE(rig.sound->deliver) << "capture started without asking: no permission here";
  rig.sound->deliver(std::vector<float>(960, 0.25f));
  ASSERT_TRUE(rig.WaitFor([&] { return rig.packets.size() == 2; }));
  for (const auto& [size, channels, ms] : rig.packets) {
    EXPECT_GT(size, 0u);
    EXPECT_EQ(channels, 1);
    EXPECT_EQ(ms, 10);
  }
  mic->Stop();
  EXPECT_FALSE(rig.sound->deliver);
}

// A sound server without the microphone: the controller hears why at once, in the user's words,
// and a later start on a working source reports success.
TEST(ProgramCaptures, AMicrophoneThatCannotOpenSaysWhyToTheController) {
  CaptureRig rig;
  rig.sound->startFailures.push_back("no such source");
  auto mic = ProgramMicFactory(rig.Environment())();
  std::vector<std::optional<std::string>> outcomes;
  mic->onStartOutcome = [&](std::optional<std::string> failure) { outcomes.push_back(failure); };
  mic->RequestPermissionAndStart();
  ASSERT_EQ(outcomes.size(), 1u) << "told during the call: nothing had to be asked";
  ASSERT_TRUE(outcomes[0].has_value());
  EXPECT_NE(outcomes[0]->find("no such source"), std::string::npos) << *outcomes[0];
  EXPECT_FALSE(rig.sound->deliver);
  mic->RequestPermissionAndStart();
  ASSERT_EQ(outcomes.size(), 2u);
  EXPECT_EQ(outcomes[1], std::nullopt);
  EXPECT_TRUE(rig.sound->deliver);
  mic->Stop();
}

// A capture made without its encoder or sound source would fail only when the user turns it on:
// neither can be made without either, nor without its log (the executor, clock and cameras are
// references). An empty factory handed over stops at once.
template <class E>
constexpr bool kProgramCapturesWithoutInput = requires(Platform::MainExecutor& m,
                                                       Platform::Clock& c,
                                                       Channels::CameraSystem& cams,
                                                       Channels::VideoEncoderFactory encoder,
                                                       Channels::LogSink log) {
  E{.main = m, .clock = c, .cameras = cams, .makeEncoder = encoder, .log = log};
};
template <class E>
constexpr bool kProgramCapturesWhole = requires(Platform::MainExecutor& m, Platform::Clock& c,
                                                Channels::CameraSystem& cams,
                                                Channels::VideoEncoderFactory encoder,
                                                Platform::AudioInputFactory input,
                                                Channels::LogSink log) {
  E{.main = m, .clock = c, .cameras = cams, .makeEncoder = encoder, .makeInput = input, .log = log};
};
static_assert(kProgramCapturesWhole<CaptureEnvironment>);
static_assert(!kProgramCapturesWithoutInput<CaptureEnvironment>);

TEST(ProgramCapturesDeathTest, AnEmptyFactoryIsRefused) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  CaptureRig rig;
  const Channels::VideoEncoderFactory none;
  EXPECT_DEATH(
      (void)(CaptureEnvironment{.main = rig.main,
                                .clock = rig.clock,
                                .cameras = rig.cameras,
                                .makeEncoder = none,
                                .makeInput = [] { return std::unique_ptr<Platform::AudioInput>(); },
                                .log = [](std::string_view) {}}),
      "a required collaborator was given empty");
}

// A camera that is listed but will not open: the controller is told why during the start, and
// once it opens, that it runs.
TEST(ProgramCaptures, AWebcamThatCannotOpenSaysWhyToTheController) {
  CaptureRig rig;
  auto camera = rig.cameras.Add("desk", "Desk Camera");
  camera->openFails = true;
  auto webcam = ProgramWebcamFactory(rig.Environment())();
  std::vector<std::optional<std::string>> outcomes;
  webcam->onStartOutcome = [&](std::optional<std::string> failure) { outcomes.push_back(failure); };
  webcam->Start();
  ASSERT_EQ(outcomes.size(), 1u) << "told during the call: nothing had to be asked";
  ASSERT_TRUE(outcomes[0].has_value());
  EXPECT_EQ(outcomes[0]->rfind("Desk Camera could not be opened: ", 0), 0u) << *outcomes[0];
  camera->openFails = false;
  webcam->Start();
  ASSERT_EQ(outcomes.size(), 2u);
  EXPECT_EQ(outcomes[1], std::nullopt);
  EXPECT_TRUE(camera->deliver);
  webcam->Stop();
}

} // namespace
} // namespace Quorvane::Entry
