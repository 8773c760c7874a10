// The microphone capture on a fake input, a manual capture queue and a fake permission.
#include "app/channels/MicCapture.h"
#include "app/channels/testing/FakeCapturePermission.h"
#include "platform/audio/testing/FakeAudioInput.h"
#include "platform/core/testing/ManualExecutor.h"
#include "platform/core/testing/ManualSerialQueue.h"
#include "platform/testing/DeathTestStyle.h"
#include "platform/testing/StandIn.h"

#include <gtest/gtest.h>

#include <opus/opus.h>

namespace Quorvane::Channels {
namespace {

// Holds the collaborators a MicCapture is given and records what comes out of it, so that a test
// can step the capture by hand. A test starts the mic, feeds it through Samples, then calls Settle
// to run the work that was put off. mic is declared last, so its reference is dropped first, while
// the executor, queue and permission handed over by address still exist.
struct MicRig {
  Platform::ManualExecutor main;
  Platform::ManualSerialQueue queue;
  FakeCapturePermission permission;
  // Shared with each input the factory makes: the capture owns the input, and the rig still
  // reaches its deliver callback, start count and planned failures from here.
  std::shared_ptr<Platform::FakeAudioInput::Shared> input =
      std::make_shared<Platform::FakeAudioInput::Shared>();
  std::vector<std::string> logs;
  std::vector<std::string> alerts;
  std::vector<bool> outcomes;
  std::vector<std::vector<uint8_t>> packets;
  std::shared_ptr<MicCapture> mic;

  // The environment and both callbacks capture this, so a rig has to stay at the address where it
  // was built. The callbacks are set before a test can start the mic, so no packet or outcome is
  // missed.
  MicRig() {
    MicCaptureEnvironment env{
        .makeInput = [this] { return std::make_unique<Platform::FakeAudioInput>(input); },
        .main = &main,
        .captureQueue = &queue,
        .permission = &permission,
        .showAlertIfEnabled = [this](const PermissionAlertText& t) { alerts.push_back(t.message); },
        .log = [this](std::string_view l) { logs.emplace_back(l); }};
    mic = MicCapture::Create(env);
    mic->onMicData = [this](std::vector<uint8_t> p, uint8_t channels, uint8_t ms) {
      EXPECT_EQ(channels, 1);
      EXPECT_EQ(ms, 10);
      packets.push_back(std::move(p));
    };
    mic->onStartOutcome = [this](bool ok) { outcomes.push_back(ok); };
  }
  // Work on one side may post work to the other, so the loop goes on until a pass in which both
  // ran nothing. Stopping after one pass could leave a late packet or log line behind.
  void Settle() {
    while (main.RunPending() + queue.RunPending() > 0) {
    }
  }
  // Needs a started capture, since deliver has to be set. The assertion leaves only this helper,
  // so after a failure here the test itself runs on. The count is in single mono samples: 480 make
  // one packet.
  void Samples(size_t count) {
    ASSERT_TRUE(input->deliver);
    input->deliver(std::vector<float>(count, 0.25f));
  }
};

// A capture made without a collaborator would fail only when the user first turns the
// microphone on, or fail there without a word: it cannot be made without each. Only the alert
// may be left out.
template <class E>
constexpr bool kMicWithoutAlert = requires(Platform::AudioInputFactory i, Platform::MainExecutor* m,
                                           Platform::SerialQueue* q, CapturePermission* p,
                                           LogSink l) {
  // The environment is a template parameter so that an initialiser that does not compile turns the
  // constant false; with the concrete type written here it would be a compile error instead.
  E{.makeInput = i, .main = m, .captureQueue = q, .permission = p, .log = l};
};
template <class E>
constexpr bool kMicWithoutQueue = requires(Platform::AudioInputFactory i, Platform::MainExecutor* m,
                                           CapturePermission* p, LogSink l) {
  E{.makeInput = i, .main = m, .permission = p, .log = l};
};
static_assert(kMicWithoutAlert<MicCaptureEnvironment>);
static_assert(!kMicWithoutQueue<MicCaptureEnvironment>);
// Rules out an environment made with nothing set, which the two checks above do not cover.
static_assert(!std::is_default_constructible_v<MicCaptureEnvironment>);

TEST(MicCaptureDeathTest, AnEmptyInputFactoryIsRefused) {
  Platform::Testing::UseSafeDeathTestStyle();
  const Platform::AudioInputFactory none;
  const auto make = [&] {
    MicCaptureEnvironment env{.makeInput = none,
                              .main = Platform::Testing::StandIn<Platform::MainExecutor>(),
                              .captureQueue = Platform::Testing::StandIn<Platform::SerialQueue>(),
                              .permission = Platform::Testing::StandIn<CapturePermission>(),
                              .log = [](std::string_view) {}};
    (void)env;
  };
  EXPECT_DEATH(make(), "a required collaborator was given empty");
}

TEST(MicCapture, FramesOf480SamplesAndTheRestLeadsTheNextFrame) {
  MicRig rig;
  rig.mic->RequestPermissionAndStart();
  rig.Settle();
  EXPECT_EQ(rig.outcomes, std::vector<bool>{true});
  EXPECT_EQ(rig.logs.back(), "[MicCapture] Started: device=Fake microphone");
  EXPECT_NE(rig.logs[0].find("[MicCapture] Opus bitrate: asked 64000 (rc=0), encoder reports"),
            std::string::npos);
  rig.Samples(300);
  // 1000 samples are two frames of 480 with 40 left over, and the split at 300 falls inside the
  // first frame, so a frame must be put together across deliveries.
  rig.Samples(700); // 1000 in all
  rig.Settle();
  EXPECT_EQ(rig.packets.size(), 2u);
  rig.Samples(439);
  rig.Settle();
  EXPECT_EQ(rig.packets.size(), 2u) << "40 + 439 is one short of a frame";
  rig.Samples(1);
  rig.Settle();
  EXPECT_EQ(rig.packets.size(), 3u);
  // The packets decode as 10 ms of mono.
  int error = 0;
  OpusDecoder* decoder = opus_decoder_create(48000, 1, &error);
  // 5760 samples are 120 ms at 48 kHz, the longest an Opus packet can hold, so the decoder has
  // room even if the packet is longer than the 480 samples expected.
  std::vector<float> pcm(5760);
  EXPECT_EQ(opus_decode_float(decoder, rig.packets[0].data(),
                              static_cast<opus_int32>(rig.packets[0].size()), pcm.data(), 5760, 0),
            480);
  opus_decoder_destroy(decoder);
}

// The count carries on over a stop and a new start: 250 frames in the first run and 100 in the
// second make 350. The 100 extra samples of the second run are short of a frame and are not
// counted.
TEST(MicCapture, TheStopLineCountsFramesOverTheWholeLife) {
  MicRig rig;
  rig.mic->Stop(); // idle: nothing
  EXPECT_TRUE(rig.logs.empty());
  rig.mic->RequestPermissionAndStart();
  // Nothing has been settled yet, so this also relies on the start having set deliver before it
  // returned.
  rig.Samples(250 * 480);
  rig.Settle();
  rig.mic->Stop();
  rig.Settle();
  EXPECT_EQ(rig.logs.back(), "[MicCapture] Stopped (frames=250)");
  rig.mic->RequestPermissionAndStart();
  rig.Samples(100 * 480 + 100);
  rig.Settle();
  rig.mic->Stop();
  rig.Settle();
  EXPECT_EQ(rig.logs.back(), "[MicCapture] Stopped (frames=350)");
}

// The manual queue holds its tasks until Settle, which lets a stop and a new start pile up behind
// samples still waiting. Three frames from before the stop and one from after it make the four
// expected. A stop that freed the encoder at once, not in its turn on the queue, would take it
// from under the first three.
TEST(MicCapture, SamplesQueuedBeforeStopNeverReachAFreedEncoder) {
  MicRig rig;
  rig.mic->RequestPermissionAndStart();
  rig.Settle();
  rig.Samples(480 * 3); // queued, not yet run
  rig.mic->Stop();
  rig.mic->RequestPermissionAndStart(); // a new start before the queue ran
  rig.Samples(480);
  rig.Settle();
  // The first batch ran before the stop's teardown; the new start's encoder took the last one.
  EXPECT_EQ(rig.packets.size(), 4u);
  EXPECT_EQ(rig.mic->FramesCaptured(), 4u);
}

TEST(MicCapture, ASecondStartWhileCapturingChangesNothing) {
  MicRig rig;
  rig.mic->RequestPermissionAndStart();
  rig.mic->RequestPermissionAndStart();
  // One start of the input and one outcome: the second request neither opens the device again nor
  // reports a second time.
  EXPECT_EQ(rig.input->starts, 1);
  EXPECT_EQ(rig.outcomes.size(), 1u);
}

TEST(MicCapture, RefusalsAndFailuresShowWhyAndReportTheSwitchOff) {
  struct Case {
    const char* what;
    CapturePermission::Status status;
    bool grant;
    bool inputFails;
    const char* line;
    bool alert;
  } cases[] = {
      {"denied", CapturePermission::Status::denied, true, false,
       "[MicCapture] Microphone permission not available", true},
      {"refused when asked", CapturePermission::Status::notDetermined, false, false,
       "[MicCapture] Microphone permission denied", true},
      {"granted when asked", CapturePermission::Status::notDetermined, true, false,
       "[MicCapture] Started: device=Fake microphone", false},
      {"no device", CapturePermission::Status::authorised, true, true,
       "[MicCapture] Cannot open audio device: no source", false},
  };
  for (const auto& c : cases) {
    MicRig rig;
    rig.permission.current = c.status;
    rig.permission.grantOnRequest = c.grant;
    // Two failures are lined up because the loop below tries twice; with one, the second attempt
    // would find no failure waiting.
    if (c.inputFails)
      rig.input->startFailures = {"no source", "no source"};
    // A second attempt shows that a refusal is not remembered in silence: the alert has to come up
    // again, hence two equal entries in the expected list. A case that starts leaves the loop
    // after the first attempt.
    for (int attempt = 0; attempt < 2; ++attempt) {
      rig.mic->RequestPermissionAndStart();
      rig.Settle();
      if (rig.mic->IsCapturing())
        break;
    }
    EXPECT_NE(std::find(rig.logs.begin(), rig.logs.end(), c.line), rig.logs.end()) << c.what;
    // The expected outcome is read from the expected log line, so the table needs no column for
    // it.
    bool started = std::string(c.line).find("Started") != std::string::npos;
    EXPECT_EQ(rig.outcomes.back(), started) << c.what;
    EXPECT_EQ(rig.mic->IsCapturing(), started) << c.what;
    if (c.alert)
      EXPECT_EQ(rig.alerts, (std::vector<std::string>{"Microphone access required",
                                                      "Microphone access required"}))
          << "the alert each time: " << c.what;
    else
      EXPECT_TRUE(rig.alerts.empty()) << c.what;
  }
}

} // namespace
} // namespace Quorvane::Channels
