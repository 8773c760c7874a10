// The webcam's Linux seams: camera ids stay inside the device folder, and a test-pattern camera
// through the capture and libx264 reaches the decoder as 1280x720 with parameter sets in front of
// key frames only and the bars' brightness kept.
#include "app/channels/WebcamLinux.h"
#include "app/channels/WebcamCapture.h"
#include "platform/video/ParameterSets.h"
#include "platform/video/VideoDecoder.h"

#include <gtest/gtest.h>

#include <filesystem>

namespace Quorvane::Channels {
namespace {

TEST(V4l2CameraSystem, IdsOutsideTheDeviceFolderNeverOpen) {
  char pattern[] = "/tmp/qvdevXXXXXX";
  std::string dir = mkdtemp(pattern);
  V4l2CameraSystem cameras(dir);
  EXPECT_TRUE(cameras.List().empty());
  EXPECT_EQ(cameras.DefaultId(), std::nullopt);
  for (const std::string& id :
       std::vector<std::string>{"/etc/passwd", dir + "/../etc/video0", dir + "/video0"}) {
    SCOPED_TRACE(id);
    std::string error;
    EXPECT_EQ(cameras.Open(id, error), nullptr);
    EXPECT_FALSE(error.empty());
    EXPECT_FALSE(cameras.Connected(id));
  }
  std::filesystem::remove_all(dir);
}

constexpr uint8_t kBarY[4] = {235, 170, 81, 16};

CameraFrame Bars() {
  CameraFrame frame{1280, 720, WebcamFormat::Pixel::yuyv, {}};
  frame.pixels.resize(1280u * 720u * 2u);
  for (size_t i = 0; i < frame.pixels.size(); i += 2) {
    size_t x = (i / 2) % 1280;
    frame.pixels[i] = kBarY[x * 4 / 1280];
    frame.pixels[i + 1] = 128;
  }
  return frame;
}

TEST(WebcamX264, ATestPatternCameraReachesTheDecoderAsSent) {
  Platform::FakeClock clock;
  Platform::ManualExecutor main{clock};
  Platform::ManualSerialQueue queue;
  FakeCameraSystem cameras;
  FakeCapturePermission permission;
  auto camera = cameras.Add("pattern", "Test Pattern");
  WebcamEnvironment env;
  env.cameras = &cameras;
  env.makeEncoder = X264EncoderFactory();
  env.main = &main;
  env.sampleQueue = &queue;
  env.clock = &clock;
  env.permission = &permission;
  env.showAlert = [](const PermissionAlertText&) {};
  env.log = [](const std::string&) {};
  auto webcam = WebcamCapture::Create(env);
  std::vector<EncodedFrame> frames;
  webcam->onEncodedFrame = [&](const EncodedFrame& f) { frames.push_back(f); };
  webcam->start();
  ASSERT_TRUE(camera->deliver);
  for (int i = 0; i < 61; ++i) {
    camera->deliver(Bars());
    while (main.RunPending() + queue.RunPending() > 0) {
    }
  }
  webcam->stop();
  while (main.RunPending() + queue.RunPending() > 0) {
  }
  ASSERT_EQ(frames.size(), 61u);

  Video::VideoDecoder decoder;
  decoder.setLogSink([](std::string_view, bool) {});
  int decoded = 0;
  std::vector<int> luma;
  decoder.onFrameDecoded = [&](const Video::VideoFrame& f, uint32_t, uint32_t) {
    ++decoded;
    EXPECT_EQ(f.Width(), 1280);
    EXPECT_EQ(f.Height(), 720);
    luma.clear();
    for (int bar = 0; bar < 4; ++bar)
      luma.push_back(f.Plane(0)[360 * f.Stride(0) + bar * 320 + 160]);
  };
  for (const auto& frame : frames) {
    SCOPED_TRACE(frame.frameId);
    EXPECT_EQ(frame.width, 1280);
    EXPECT_EQ(frame.height, 720);
    auto units = Video::SplitAnnexB(frame.data);
    ASSERT_FALSE(units.empty());
    bool firstIsSps = Video::NalUnitType(units[0], false) == 7;
    EXPECT_EQ(firstIsSps, frame.isKeyframe) << "parameter sets in front of key frames only";
    EXPECT_EQ(frame.isKeyframe, frame.frameId == 1 || frame.frameId == 61);
    decoder.decode(frame.data, frame.frameId, frame.isKeyframe ? Video::StreamFlags::keyFrame : 0);
  }
  EXPECT_EQ(decoded, 61);
  ASSERT_EQ(luma.size(), 4u);
  for (int bar = 0; bar < 4; ++bar)
    EXPECT_NEAR(luma[bar], kBarY[bar], 6) << "bar " << bar;
}

} // namespace
} // namespace Quorvane::Channels
