#pragma once
// Cameras through Video4Linux2: the capture devices under /dev, their YUYV and MJPEG sizes with
// frame-rate ranges, and streaming through mmap'd buffers on a thread of the camera's own. A
// device that goes away while streaming (ENODEV, or EIO from a dying USB link) is reported once
// as gone, and the stream ends.
//
// Threads: Open, Formats, Start and Stop from one thread at a time (the app's main thread);
// frames and the gone report arrive on the camera's thread, never after Stop returns.

#include "platform/camera/V4l2Io.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <thread>
#include <vector>

namespace Quorvane::Platform {

inline constexpr uint32_t FourCc(char a, char b, char c, char d) {
  return static_cast<uint32_t>(a) | static_cast<uint32_t>(b) << 8 | static_cast<uint32_t>(c) << 16 |
         static_cast<uint32_t>(d) << 24;
}
inline constexpr uint32_t kFourCcYuyv = FourCc('Y', 'U', 'Y', 'V');
inline constexpr uint32_t kFourCcMjpeg = FourCc('M', 'J', 'P', 'G');

struct V4l2FrameSize {
  uint32_t fourcc = 0;
  int width = 0;
  int height = 0;
  struct Rate {
    double minFps = 0;
    double maxFps = 0;
  };
  std::vector<Rate> rates;
};

struct V4l2DeviceInfo {
  std::string path; // "/dev/video0"
  std::string name; // the driver's card name
  std::string busInfo;
};

// Video capture devices among `devDir`'s video* nodes, by path; metadata nodes are left out.
std::vector<V4l2DeviceInfo> ListV4l2Cameras(const std::string& devDir = "/dev",
                                            V4l2Io& io = V4l2Io::System());

class V4l2Camera {
public:
  using Frame =
      std::function<void(int width, int height, uint32_t fourcc, std::span<const uint8_t> bytes)>;

  // None, with the reason, when the node cannot be opened or does not capture video.
  static std::unique_ptr<V4l2Camera> Open(const std::string& path, std::string& error,
                                          V4l2Io& io = V4l2Io::System());
  ~V4l2Camera();
  V4l2Camera(const V4l2Camera&) = delete;
  V4l2Camera& operator=(const V4l2Camera&) = delete;

  const V4l2DeviceInfo& Info() const { return info_; }
  // Discrete YUYV and MJPEG sizes (stepwise ones are left out: no camera of ours offers them).
  std::vector<V4l2FrameSize> Formats() const;
  // Sets the format and rate and starts streaming; false with a reason when the device refuses
  // or gives another size than asked.
  bool Start(uint32_t fourcc, int width, int height, int fps, Frame frame,
             std::function<void()> gone, std::string& error);
  void Stop();

private:
  V4l2Camera(V4l2Io& io, int fd, V4l2DeviceInfo info) : io_(io), fd_(fd), info_(std::move(info)) {}
  int Xioctl(unsigned long request, void* arg) const;
  void Run();
  void UnmapBuffers();

  V4l2Io& io_;
  int fd_ = -1;
  int wake_ = -1; // eventfd: Stop wakes the camera's thread
  V4l2DeviceInfo info_;
  struct Mapped {
    void* start = nullptr;
    size_t length = 0;
  };
  std::vector<Mapped> buffers_;
  int width_ = 0, height_ = 0;
  uint32_t fourcc_ = 0;
  Frame frame_;
  std::function<void()> gone_;
  std::thread thread_;
};

} // namespace Quorvane::Platform
