// Nodes that are no camera are refused with a reason; a v4l2loopback device fed with a test
// pattern (when the machine has one) streams YUYV pictures of the asked size until stopped.
#include "platform/camera/V4l2Camera.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>

extern char** environ;

namespace Quorvane::Platform {
namespace {

TEST(V4l2Camera, NodesThatAreNoCameraAreRefusedWithAReason) {
  struct Case {
    const char* path;
    const char* reason;
  } cases[] = {
      {"/nonexistent/video0", "cannot open /nonexistent/video0"},
      {"/dev/null", "/dev/null is not a video capture device"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    std::string error;
    EXPECT_EQ(V4l2Camera::Open(c.path, error), nullptr);
    EXPECT_EQ(error.rfind(c.reason, 0), 0u) << error;
  }
  char pattern[] = "/tmp/qvcamXXXXXX";
  std::string dir = mkdtemp(pattern);
  std::ofstream(dir + "/video0") << "not a device";
  EXPECT_TRUE(ListV4l2Cameras(dir).empty());
  std::filesystem::remove_all(dir);
}

// A loopback device with a writer: ffmpeg's test pattern as YUYV at 1280x720.
class LoopbackFeed {
public:
  explicit LoopbackFeed(const std::string& device) {
    std::vector<std::string> args = {"ffmpeg",   "-hide_banner", "-loglevel",
                                     "error",    "-re",          "-f",
                                     "lavfi",    "-i",           "testsrc=size=1280x720:rate=30",
                                     "-pix_fmt", "yuyv422",      "-f",
                                     "v4l2",     device};
    std::vector<char*> argv;
    for (auto& a : args)
      argv.push_back(a.data());
    argv.push_back(nullptr);
    if (posix_spawnp(&pid_, "ffmpeg", nullptr, nullptr, argv.data(), environ) != 0)
      pid_ = -1;
  }
  ~LoopbackFeed() {
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      waitpid(pid_, nullptr, 0);
    }
  }
  bool Running() const { return pid_ > 0; }

private:
  pid_t pid_ = -1;
};

TEST(V4l2Camera, ALoopbackCameraStreamsPicturesOfTheAskedSize) {
  std::optional<V4l2DeviceInfo> loopback;
  for (const auto& info : ListV4l2Cameras())
    if (info.busInfo.find("v4l2loopback") != std::string::npos)
      loopback = info;
  if (!loopback)
    GTEST_SKIP() << "no v4l2loopback device on this machine";
  LoopbackFeed feed(loopback->path);
  ASSERT_TRUE(feed.Running());
  std::string error;
  std::unique_ptr<V4l2Camera> camera;
  // The loopback device offers capture formats only once its writer has set one.
  for (int i = 0; i < 100; ++i) {
    camera = V4l2Camera::Open(loopback->path, error);
    if (camera && !camera->Formats().empty())
      break;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  ASSERT_NE(camera, nullptr) << error;
  std::mutex mutex;
  std::condition_variable arrived;
  int frames = 0;
  bool sizeRight = true;
  ASSERT_TRUE(camera->Start(
      kFourCcYuyv, 1280, 720, 30,
      [&](int w, int h, uint32_t fourcc, std::span<const uint8_t> bytes) {
        std::lock_guard lock(mutex);
        sizeRight = sizeRight && w == 1280 && h == 720 && fourcc == kFourCcYuyv &&
                    bytes.size() == 1280u * 720u * 2u;
        ++frames;
        arrived.notify_all();
      },
      [] {}, error))
      << error;
  {
    std::unique_lock lock(mutex);
    arrived.wait_for(lock, std::chrono::seconds(10), [&] { return frames >= 5; });
    EXPECT_GE(frames, 5);
    EXPECT_TRUE(sizeRight);
  }
  camera->Stop();
  int after;
  {
    std::lock_guard lock(mutex);
    after = frames;
  }
  // Pictures the device made after Stop, taken by a second reader of it: the stopped camera would
  // have had them too, and called back with them before these reach the second one.
  auto second = V4l2Camera::Open(loopback->path, error);
  ASSERT_NE(second, nullptr) << error;
  int later = 0;
  ASSERT_TRUE(second->Start(
      kFourCcYuyv, 1280, 720, 30,
      [&](int, int, uint32_t, std::span<const uint8_t>) {
        std::lock_guard lock(mutex);
        ++later;
        arrived.notify_all();
      },
      [] {}, error))
      << error;
  std::unique_lock lock(mutex);
  ASSERT_TRUE(arrived.wait_for(lock, std::chrono::seconds(10), [&] { return later >= 3; }));
  EXPECT_EQ(frames, after) << "a picture after Stop";
  lock.unlock();
  second->Stop();
}

} // namespace
} // namespace Quorvane::Platform
