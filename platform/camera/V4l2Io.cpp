/*
 * Passes V4L2 device calls straight to the kernel through one stateless object, so results and
 * errno reach the camera unchanged.
 */
#include "platform/camera/V4l2Io.h"

#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <unistd.h>

namespace Quorvane::Platform {
namespace {

class SystemV4l2Io final : public V4l2Io {
public:
  int Open(const std::string& path) override {
    // With O_NONBLOCK, dequeuing when no picture is ready fails with EAGAIN instead of blocking
    // the calling thread.
    return open(path.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
  }
  void Close(int fd) override { close(fd); }
  int Ioctl(int fd, unsigned long request, void* arg) override { return ioctl(fd, request, arg); }
  void* Map(int fd, size_t length, int64_t offset) override {
    return mmap(nullptr, length, PROT_READ | PROT_WRITE, MAP_SHARED, fd,
                static_cast<off_t>(offset));
  }
  void Unmap(void* start, size_t length) override { munmap(start, length); }
};

} // namespace

V4l2Io& V4l2Io::System() {
  static SystemV4l2Io io;
  return io;
}

} // namespace Quorvane::Platform
