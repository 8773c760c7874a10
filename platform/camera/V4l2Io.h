#pragma once
// The system calls a V4L2 camera makes: open, ioctl, mmap and close on a device node. The camera
// polls the descriptor Open gives (readable: a buffer can be dequeued, or the device failed), so
// a stand-in must hand out a real, pollable descriptor. FakeV4l2 (testing/FakeV4l2.h) is an
// in-memory capture device behind this seam for tests; machines without a camera or v4l2loopback
// have no other way to run the capture path.
//
// Threads: every call may come from any thread; implementations are thread-safe.

#include <cstddef>
#include <cstdint>
#include <string>

namespace Quorvane::Platform {

class V4l2Io {
public:
  virtual ~V4l2Io() = default;
  // A descriptor opened read-write and non-blocking, or -1 with errno set.
  virtual int Open(const std::string& path) = 0;
  virtual void Close(int fd) = 0;
  // As ioctl(2): -1 with errno set on failure.
  virtual int Ioctl(int fd, unsigned long request, void* arg) = 0;
  // A shared read-write mapping of a buffer, or MAP_FAILED with errno set.
  virtual void* Map(int fd, size_t length, int64_t offset) = 0;
  virtual void Unmap(void* start, size_t length) = 0;

  // The kernel's.
  static V4l2Io& System();
};

} // namespace Quorvane::Platform
