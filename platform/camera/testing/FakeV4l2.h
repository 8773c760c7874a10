#pragma once
// An in-memory V4L2 capture device behind V4l2Io, for tests of the capture path on machines
// without a camera: it answers the capability, format, frame-size and frame-interval queries
// from a description, keeps mmap'able buffers in memory and hands out an eventfd as the device
// descriptor, which is readable while a delivered picture waits to be dequeued. The test
// delivers pictures and can make the device fail the way an unplugged camera does.
//
// Threads: thread-safe (the camera's thread dequeues while the test delivers).

#include "platform/camera/V4l2Io.h"
#include "platform/core/Mutex.h"

#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <span>
#include <string>
#include <vector>

namespace Quorvane::Platform {

class FakeV4l2 final : public V4l2Io {
public:
  struct Size {
    uint32_t fourcc = 0;
    uint32_t width = 0;
    uint32_t height = 0;
    std::vector<uint32_t> fps; // discrete rates; none: a stepwise range of 5 to 30 fps
  };
  struct Device {
    std::string card = "Fake camera";
    std::string bus = "fake:0";
    bool capture = true;                // false: a metadata node
    std::vector<Size> sizes;            // by pixel format, in order
    std::vector<uint32_t> otherFormats; // listed formats that have no sizes here
    bool stepwiseSizes = false;         // the frame sizes are a stepwise range
    // S_FMT answers this size whatever is asked (a camera that cannot do the asked one).
    uint32_t forcedWidth = 0, forcedHeight = 0;
  };
  struct State {
    int open = 0;           // descriptors not closed
    int opens = 0;          // descriptors ever handed out
    int mapped = 0;         // buffers mapped and not unmapped
    size_t allocated = 0;   // buffers REQBUFS gave
    bool streaming = false; // between STREAMON and STREAMOFF
    uint32_t fps = 0;       // the last S_PARM rate
  };

  ~FakeV4l2() override;
  void Add(const std::string& path, Device device);
  // Fills the oldest queued buffer with `bytes` and makes it ready to dequeue; false when the
  // device is not streaming or no buffer is queued.
  bool Deliver(const std::string& path, std::span<const uint8_t> bytes);
  // From now on dequeueing fails with `error` (ENODEV: unplugged; EIO: a dying USB link).
  void Fail(const std::string& path, int error);
  State StateOf(const std::string& path) const;

  int Open(const std::string& path) override;
  void Close(int fd) override;
  int Ioctl(int fd, unsigned long request, void* arg) override;
  void* Map(int fd, size_t length, int64_t offset) override;
  void Unmap(void* start, size_t length) override;

private:
  struct Node {
    Device device;
    State state;
    uint32_t width = 0, height = 0, fourcc = 0;
    std::vector<std::vector<uint8_t>> buffers;
    std::deque<uint32_t> queued;                     // given by QBUF, waiting for a picture
    std::deque<std::pair<uint32_t, uint32_t>> ready; // index, bytes used
    int failure = 0;
    int streamFd = -1; // the descriptor that started streaming: readable while a picture waits
  };
  static constexpr int64_t kOffsetStep = 1 << 24;
  Node* NodeOf(int fd) QV_REQUIRES(mutex_);
  int Control(Node& node, int fd, unsigned long request, void* arg);
  int Buffers(Node& node, int fd, unsigned long request, void* arg);
  static void Signal(int fd);

  mutable Mutex mutex_;
  std::map<std::string, Node> nodes_ QV_GUARDED_BY(mutex_);
  std::map<int, std::string> fds_ QV_GUARDED_BY(mutex_);
};

} // namespace Quorvane::Platform
