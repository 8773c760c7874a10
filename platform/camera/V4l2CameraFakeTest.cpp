// The capture path on the in-memory device (no camera or v4l2loopback is needed): the listing,
// the format queries, streaming through mapped buffers, a stop that hands everything back, and a
// device that goes away while streaming.
#include "platform/camera/V4l2Camera.h"
#include "platform/camera/testing/FakeV4l2.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>

namespace Quorvane::Platform {
namespace {

using namespace std::chrono_literals;

// A format that Formats skips, used to show that it is filtered out.
constexpr uint32_t kNv12 = FourCc('N', 'V', '1', '2');

FakeV4l2::Device Webcam() {
  FakeV4l2::Device device;
  device.card = "Desk camera";
  device.bus = "usb-0000:00:14.0-2";
  // One entry for each case the listing has to handle: several rates, a single rate, and no listed
  // rates, for which the listing test expects a range of 5 to 30 fps.
  device.sizes = {{kFourCcYuyv, 640, 480, {30, 15}},
                  {kFourCcYuyv, 1280, 720, {10}},
                  {kFourCcMjpeg, 1920, 1080, {}}};
  device.otherFormats = {kNv12};
  return device;
}

// Pictures and gone reports as the camera's thread hands them over.
struct Received {
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<std::vector<uint8_t>> pictures;
  // Once false it stays false, so a single wrong picture among many is still seen when the test
  // checks at the end.
  bool sizeRight = true;
  int gone = 0;
  V4l2Camera::Frame Frame(int width, int height, uint32_t fourcc) {
    return [this, width, height, fourcc](int w, int h, uint32_t cc, std::span<const uint8_t> b) {
      std::lock_guard lock(mutex);
      sizeRight = sizeRight && w == width && h == height && cc == fourcc;
      // Copied, because the span's memory goes back to the device when the callback returns.
      pictures.emplace_back(b.begin(), b.end());
      changed.notify_all();
    };
  }
  std::function<void()> Gone() {
    return [this] {
      std::lock_guard lock(mutex);
      ++gone;
      changed.notify_all();
    };
  }
  // The predicate runs with the mutex held, so callers read pictures and gone in it without
  // locking. The result is false if 10 seconds pass first.
  bool WaitFor(const std::function<bool()>& done) {
    std::unique_lock lock(mutex);
    return changed.wait_for(lock, 10s, done);
  }
};

TEST(V4l2CameraOnFake, ListsCaptureNodesOnlyAndDescribesTheirFormats) {
  char pattern[] = "/tmp/qvfakecamXXXXXX";
  const std::string dir = mkdtemp(pattern);
  // Empty files are enough: the listing takes only the names from the directory and asks the fake
  // about everything else.
  for (const char* name : {"video2", "video0", "video1", "media0"})
    std::ofstream(dir + "/" + name) << "";
  FakeV4l2 io;
  io.Add(dir + "/video0", Webcam());
  FakeV4l2::Device metadata = Webcam();
  // Makes video1 a node that opens but does not capture, so Open has to refuse it and close it
  // again.
  metadata.capture = false;
  io.Add(dir + "/video1", metadata);
  FakeV4l2::Device second = Webcam();
  second.card = "Second";
  io.Add(dir + "/video2", second);
  // Registered as a fully working camera, so only the check on its name can keep it out of the
  // list.
  io.Add(dir + "/media0", Webcam()); // not a video* node

  const auto cameras = ListV4l2Cameras(dir, io);
  ASSERT_EQ(cameras.size(), 2u);
  EXPECT_EQ(cameras[0].path, dir + "/video0");
  EXPECT_EQ(cameras[0].name, "Desk camera");
  EXPECT_EQ(cameras[0].busInfo, "usb-0000:00:14.0-2");
  EXPECT_EQ(cameras[1].name, "Second");
  EXPECT_EQ(io.StateOf(dir + "/video1").open, 0) << "a refused node was left open";

  std::string error;
  auto camera = V4l2Camera::Open(dir + "/video0", error, io);
  ASSERT_NE(camera, nullptr) << error;
  const auto formats = camera->Formats();
  ASSERT_EQ(formats.size(), 3u) << "NV12 is not offered";
  struct Want {
    uint32_t fourcc;
    int width, height;
    // Lowest and highest fps: a discrete rate appears as an equal pair.
    std::vector<std::pair<double, double>> rates;
  } const want[] = {{kFourCcYuyv, 640, 480, {{30, 30}, {15, 15}}},
                    {kFourCcYuyv, 1280, 720, {{10, 10}}},
                    {kFourCcMjpeg, 1920, 1080, {{5, 30}}}};
  for (size_t i = 0; i < formats.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(formats[i].fourcc, want[i].fourcc);
    EXPECT_EQ(formats[i].width, want[i].width);
    EXPECT_EQ(formats[i].height, want[i].height);
    std::vector<std::pair<double, double>> rates;
    for (const auto& r : formats[i].rates)
      rates.emplace_back(r.minFps, r.maxFps);
    EXPECT_EQ(rates, want[i].rates);
  }
  // Destroying the camera must close its node, which the count of open descriptors confirms.
  camera.reset();
  EXPECT_EQ(io.StateOf(dir + "/video0").open, 0);

  FakeV4l2::Device stepwise = Webcam();
  // Formats leaves a pixel format at its first size that is not discrete, so nothing remains to be
  // listed.
  stepwise.stepwiseSizes = true;
  io.Add(dir + "/video3", stepwise);
  camera = V4l2Camera::Open(dir + "/video3", error, io);
  ASSERT_NE(camera, nullptr) << error;
  EXPECT_TRUE(camera->Formats().empty()) << "stepwise sizes are left out";
  std::filesystem::remove_all(dir);
}

TEST(V4l2CameraOnFake, StreamsThePicturesTheDeviceFillsAndHandsEverythingBackOnStop) {
  FakeV4l2 io;
  io.Add("/dev/video0", Webcam());
  std::string error;
  auto camera = V4l2Camera::Open("/dev/video0", error, io);
  ASSERT_NE(camera, nullptr) << error;
  Received got;
  ASSERT_TRUE(
      camera->Start(kFourCcYuyv, 640, 480, 30, got.Frame(640, 480, kFourCcYuyv), got.Gone(), error))
      << error;
  auto state = io.StateOf("/dev/video0");
  EXPECT_TRUE(state.streaming);
  EXPECT_EQ(state.fps, 30u);
  // Every buffer the device granted has been mapped, whatever number that was.
  EXPECT_EQ(state.mapped, static_cast<int>(state.allocated));
  // More pictures than buffers: each comes back to the device after its picture was handed on.
  std::vector<uint8_t> picture(640 * 480 * 2);
  for (int n = 0; n < 12; ++n) {
    // The number is written at both ends of the picture: picture 11 starts with 11 and ends with
    // 0xAB. A lost, reordered or shortened picture would show up in the comparison below.
    picture[0] = static_cast<uint8_t>(n);
    picture.back() = static_cast<uint8_t>(0xA0 + n);
    // The device takes a picture only into a buffer the camera has queued again.
    bool delivered = false;
    // Tries for about 10 seconds at least, 1 ms apart, while the camera's thread hands a buffer
    // back.
    for (int i = 0; i < 10000 && !(delivered = io.Deliver("/dev/video0", picture)); ++i)
      std::this_thread::sleep_for(1ms);
    ASSERT_TRUE(delivered) << "picture " << n << ": no buffer came back";
  }
  // Deliver can return before the camera's thread has passed the picture on, so the test waits for
  // the last one.
  ASSERT_TRUE(got.WaitFor([&] { return got.pictures.size() == 12; }));
  {
    // The scope frees the mutex before Stop, which joins the camera's thread; a callback blocked
    // on this mutex would keep that join from finishing.
    std::lock_guard lock(got.mutex);
    EXPECT_TRUE(got.sizeRight);
    for (int n = 0; n < 12; ++n) {
      ASSERT_EQ(got.pictures[n].size(), picture.size());
      EXPECT_EQ(got.pictures[n][0], n);
      EXPECT_EQ(got.pictures[n].back(), 0xA0 + n);
    }
  }
  camera->Stop();
  state = io.StateOf("/dev/video0");
  EXPECT_FALSE(state.streaming);
  EXPECT_EQ(state.mapped, 0);
  // The driver's buffers are released as well, not just their mappings.
  EXPECT_EQ(state.allocated, 0u);
  EXPECT_FALSE(io.Deliver("/dev/video0", picture)) << "the device still streams after Stop";
  std::lock_guard lock(got.mutex);
  EXPECT_EQ(got.pictures.size(), 12u);
  EXPECT_EQ(got.gone, 0);
}

TEST(V4l2CameraOnFake, ACameraThatCannotGiveTheAskedSizeIsRefusedAndHoldsNothing) {
  FakeV4l2 io;
  FakeV4l2::Device device = Webcam();
  // The fake answers a format request with this size whatever was asked, as a driver does when it
  // picks its nearest match.
  device.forcedWidth = 640;
  device.forcedHeight = 480;
  io.Add("/dev/video0", device);
  std::string error;
  auto camera = V4l2Camera::Open("/dev/video0", error, io);
  ASSERT_NE(camera, nullptr) << error;
  Received got;
  EXPECT_FALSE(camera->Start(kFourCcYuyv, 1280, 720, 30, got.Frame(1280, 720, kFourCcYuyv),
                             got.Gone(), error));
  EXPECT_EQ(error, "the camera offers 640x480 instead");
  const auto state = io.StateOf("/dev/video0");
  EXPECT_FALSE(state.streaming);
  // The size is compared before buffers are requested, so the refusal has nothing to give back.
  EXPECT_EQ(state.allocated, 0u);
}

TEST(V4l2CameraOnFake, ADeviceThatGoesAwayWhileStreamingIsReportedOnceAndEndsTheStream) {
  // Both codes must lead to the same single report; each gets a fresh device and camera.
  for (int failure : {ENODEV, EIO}) {
    SCOPED_TRACE(failure);
    FakeV4l2 io;
    io.Add("/dev/video0", Webcam());
    std::string error;
    auto camera = V4l2Camera::Open("/dev/video0", error, io);
    ASSERT_NE(camera, nullptr) << error;
    Received got;
    ASSERT_TRUE(camera->Start(kFourCcMjpeg, 1920, 1080, 30, got.Frame(1920, 1080, kFourCcMjpeg),
                              got.Gone(), error))
        << error;
    const std::vector<uint8_t> jpeg = {0xFF, 0xD8, 0xFF, 0xD9};
    ASSERT_TRUE(io.Deliver("/dev/video0", jpeg));
    // The picture has to arrive before the failure is set off, or the count of one at the end
    // would depend on timing.
    ASSERT_TRUE(got.WaitFor([&] { return got.pictures.size() == 1; }));
    io.Fail("/dev/video0", failure);
    ASSERT_TRUE(got.WaitFor([&] { return got.gone == 1; }));
    // The result is ignored. Run returns after its gone report, so this picture must not reach the
    // callback.
    io.Deliver("/dev/video0", jpeg); // whatever the dying device still does
    // The camera's thread has finished its work by itself, yet Stop must still join it and unmap
    // the buffers.
    camera->Stop();
    std::lock_guard lock(got.mutex);
    EXPECT_EQ(got.gone, 1);
    EXPECT_EQ(got.pictures.size(), 1u);
    EXPECT_EQ(got.pictures[0], jpeg) << "an MJPEG picture is its bytes used, not the buffer";
    EXPECT_EQ(io.StateOf("/dev/video0").mapped, 0);
  }
}

} // namespace
} // namespace Quorvane::Platform
