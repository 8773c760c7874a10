// The webcam's Linux seams: camera ids stay inside the device folder, and a test-pattern camera
// through the capture and libx264 reaches the decoder as 1280x720 with parameter sets in front of
// key frames only and the bars' brightness kept.
#include "app/channels/WebcamLinux.h"
#include "app/channels/WebcamCapture.h"
#include "app/channels/testing/FakeCameraSystem.h"
#include "app/channels/testing/FakeCapturePermission.h"
#include "platform/camera/V4l2Camera.h"
#include "platform/camera/testing/FakeV4l2.h"
#include "platform/core/testing/FakeClock.h"
#include "platform/core/testing/ManualExecutor.h"
#include "platform/core/testing/ManualSerialQueue.h"
#include "platform/video/ParameterSets.h"
#include "platform/video/VideoDecoder.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>

namespace Quorvane::Channels {
namespace {

TEST(V4l2CameraSystem, IdsOutsideTheDeviceFolderNeverOpen) {
  // mkdtemp writes the generated name over the X's, so the pattern has to be a writable array and
  // not a string literal.
  char pattern[] = "/tmp/qvdevXXXXXX";
  std::string dir = mkdtemp(pattern);
  V4l2CameraSystem cameras(dir);
  EXPECT_TRUE(cameras.List().empty());
  EXPECT_EQ(cameras.DefaultId(), std::nullopt);
  // The first two ids lack the folder's "/video" prefix. The third passes that check but names a
  // node that does not exist, so its error has to come from the device open instead.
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

// An id outside the folder is refused before anything is opened: a settings value naming another
// path must not be opened read-write just to ask whether it is connected.
TEST(V4l2CameraSystem, ConnectedOpensNothingOutsideTheDeviceFolder) {
  char pattern[] = "/tmp/qvdevXXXXXX";
  std::string dir = mkdtemp(pattern);
  Platform::FakeV4l2 io;
  Platform::FakeV4l2::Device device;
  device.sizes = {{Platform::kFourCcYuyv, 640, 480, {30}}};
  // The fake knows this path, so a false answer cannot be put down to a missing device.
  io.Add("/elsewhere/video0", device);
  V4l2CameraSystem cameras(dir, io);
  EXPECT_FALSE(cameras.Connected("/elsewhere/video0"));
  EXPECT_EQ(io.StateOf("/elsewhere/video0").opens, 0) << "opened to ask whether it is connected";
  std::filesystem::remove_all(dir);
}

// The camera system on the in-memory device: listed, opened, its formats in the webcam's terms,
// pictures handed on as camera frames, and an unplugged camera reported as gone.
TEST(V4l2CameraSystem, ACameraOnTheInMemoryDeviceStreamsAsTheWebcamSeesIt) {
  char pattern[] = "/tmp/qvdevXXXXXX";
  std::string dir = mkdtemp(pattern);
  // The empty file puts the node's name into the real folder; its behaviour as a device comes from
  // the fake registered under the same path.
  std::ofstream(dir + "/video0") << "";
  Platform::FakeV4l2 io;
  Platform::FakeV4l2::Device device;
  device.card = "Desk camera";
  device.sizes = {{Platform::kFourCcYuyv, 1280, 720, {30, 15}},
                  {Platform::kFourCcMjpeg, 1920, 1080, {30}}};
  io.Add(dir + "/video0", device);
  V4l2CameraSystem cameras(dir, io);
  ASSERT_EQ(cameras.List().size(), 1u);
  EXPECT_EQ(cameras.List()[0].name, "Desk camera");
  EXPECT_EQ(cameras.DefaultId(), dir + "/video0");
  EXPECT_TRUE(cameras.Connected(dir + "/video0"));
  std::string error;
  auto camera = cameras.Open(dir + "/video0", error);
  ASSERT_NE(camera, nullptr) << error;
  const auto formats = camera->Formats();
  ASSERT_EQ(formats.size(), 2u);
  EXPECT_EQ(formats[0].pixel, WebcamFormat::Pixel::yuyv);
  EXPECT_EQ(formats[0].rates.size(), 2u);
  EXPECT_EQ(formats[1].pixel, WebcamFormat::Pixel::mjpeg);
  EXPECT_EQ(formats[1].width, 1920);

  // Both callbacks and the test body touch frames and gone, so this mutex guards them wherever the
  // callbacks run.
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<CameraFrame> frames;
  int gone = 0;
  ASSERT_TRUE(camera->Start(
      formats[1],
      [&](CameraFrame frame) {
        std::lock_guard lock(mutex);
        frames.push_back(std::move(frame));
        changed.notify_all();
      },
      [&] {
        std::lock_guard lock(mutex);
        ++gone;
        changed.notify_all();
      },
      error))
      << error;
  // The adapter passes bytes on undecoded, so five are enough for an exact comparison. The
  // 1920x1080 expected below comes from the started format.
  const std::vector<uint8_t> jpeg = {0xFF, 0xD8, 0x01, 0xFF, 0xD9};
  ASSERT_TRUE(io.Deliver(dir + "/video0", jpeg));
  {
    std::unique_lock lock(mutex);
    // The predicate also covers a frame that arrived before the wait began, and the time limit
    // turns a lost one into a failure instead of a hang.
    ASSERT_TRUE(
        changed.wait_for(lock, std::chrono::seconds(10), [&] { return frames.size() == 1; }));
  }
  // The device fails only after the picture has been seen, so the failure cannot overtake the
  // delivery.
  io.Fail(dir + "/video0", ENODEV);
  {
    std::unique_lock lock(mutex);
    ASSERT_TRUE(changed.wait_for(lock, std::chrono::seconds(10), [&] { return gone == 1; }));
    EXPECT_EQ(frames[0].width, 1920);
    EXPECT_EQ(frames[0].height, 1080);
    EXPECT_EQ(frames[0].pixel, WebcamFormat::Pixel::mjpeg);
    EXPECT_EQ(frames[0].pixels, jpeg);
  }
  // The two stages of release are checked apart: stopping must leave no buffer mapped, and
  // destroying the camera must leave no handle open.
  camera->Stop();
  EXPECT_EQ(io.StateOf(dir + "/video0").mapped, 0);
  camera.reset();
  EXPECT_EQ(io.StateOf(dir + "/video0").open, 0);
  std::filesystem::remove_all(dir);
}

// Brightness of the four bars from left to right. Neighbours differ by at least 65, far beyond the
// tolerance of 6 used at the end, so swapped or shifted bars cannot pass.
constexpr uint8_t kBarY[4] = {235, 170, 81, 16};

CameraFrame Bars() {
  CameraFrame frame{1280, 720, WebcamFormat::Pixel::yuyv, {}};
  frame.pixels.resize(1280u * 720u * 2u);
  // YUYV spends two bytes on a pixel, brightness first and then a colour sample, hence the step of
  // 2.
  for (size_t i = 0; i < frame.pixels.size(); i += 2) {
    size_t x = (i / 2) % 1280;
    // Integer division gives each bar 320 columns: column 639 yields 2556 / 1280 = 1, and column
    // 640 yields 2.
    frame.pixels[i] = kBarY[x * 4 / 1280];
    // 128 is the neutral colour value, which leaves the bars grey.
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
  WebcamEnvironment env{.cameras = &cameras,
                        .makeEncoder = X264EncoderFactory(),
                        .main = &main,
                        .sampleQueue = &queue,
                        .clock = &clock,
                        .permission = &permission,
                        .showAlertIfEnabled = [](const PermissionAlertText&) {},
                        .log = [](std::string_view) {}};
  auto webcam = WebcamCapture::Create(env);
  std::vector<EncodedFrame> frames;
  webcam->onEncodedFrame = [&](const EncodedFrame& f) { frames.push_back(f); };
  webcam->Start();
  // The fake camera has a deliver function once it is streaming; calling an empty one would throw.
  ASSERT_TRUE(camera->deliver);
  for (int i = 0; i < 61; ++i) {
    camera->deliver(Bars());
    // Both queues are emptied after each picture, because a waiting frame gives way to a newer one
    // and a burst would come out as fewer than 61. The loop repeats since a task on one queue may
    // post to the other.
    while (main.RunPending() + queue.RunPending() > 0) {
    }
  }
  webcam->Stop();
  while (main.RunPending() + queue.RunPending() > 0) {
  }
  ASSERT_EQ(frames.size(), 61u);

  Video::VideoDecoder decoder;
  decoder.SetLogSink([](std::string_view, bool) {});
  int decoded = 0;
  std::vector<int> luma;
  decoder.onFrameDecoded = [&](const Video::VideoFrame& f, uint32_t, uint32_t) {
    ++decoded;
    EXPECT_EQ(f.Width(), 1280);
    EXPECT_EQ(f.Height(), 720);
    // Cleared for each picture, so the check after the loop sees the last one decoded.
    luma.clear();
    // Samples row 360 at columns 160, 480, 800 and 1120, the middle of each bar, away from edges
    // that compression blurs. The row offset uses the stride, which can be larger than the width.
    for (int bar = 0; bar < 4; ++bar)
      luma.push_back(f.Plane(0)[360 * f.Stride(0) + bar * 320 + 160]);
  };
  for (const auto& frame : frames) {
    SCOPED_TRACE(frame.frameId);
    EXPECT_EQ(frame.width, 1280);
    EXPECT_EQ(frame.height, 720);
    auto units = Video::SplitAnnexB(frame.data);
    ASSERT_FALSE(units.empty());
    // Type 7 is the H.264 sequence parameter set.
    bool firstIsSps = Video::NalUnitType(units[0], false) == 7;
    EXPECT_EQ(firstIsSps, frame.isKeyframe) << "parameter sets in front of key frames only";
    // Ids start at 1 and key frames are 60 apart, so 61 pictures are the fewest that reach a
    // second key frame.
    EXPECT_EQ(frame.isKeyframe, frame.frameId == 1 || frame.frameId == 61);
    decoder.Decode(frame.data, frame.frameId, frame.isKeyframe ? Video::StreamFlags::keyFrame : 0);
  }
  // Nothing flushes the decoder first, so each picture must already have come out of the Decode
  // calls.
  EXPECT_EQ(decoded, 61);
  ASSERT_EQ(luma.size(), 4u);
  for (int bar = 0; bar < 4; ++bar)
    EXPECT_NEAR(luma[bar], kBarY[bar], 6) << "bar " << bar;
}

} // namespace
} // namespace Quorvane::Channels
