/*
 * Finds V4L2 capture nodes, lists their sizes and streams pictures from them. Open hands the
 * descriptor to a camera object; Start agrees the format, maps and queues the driver's buffers,
 * turns streaming on and launches the thread that executes Run. Run takes a filled buffer, passes
 * it to the frame callback and queues it again, until Stop wakes it through the eventfd or the
 * device goes away. Stop joins that thread before it releases anything the thread uses.
 */
#include "platform/camera/V4l2Camera.h"

#include <linux/videodev2.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>

namespace Quorvane::Platform {
namespace {

// A signal can interrupt an ioctl before it has done its work, so EINTR means try again. On any
// other failure errno is left for the caller to read.
int RetryIoctl(V4l2Io& io, int fd, unsigned long request, void* arg) {
  int r;
  do
    r = io.Ioctl(fd, request, arg);
  while (r < 0 && errno == EINTR);
  return r;
}

std::string Errno(const char* what) {
  return std::string(what) + ": " + std::strerror(errno);
}

bool Gone(int error) {
  return error == ENODEV || error == EIO || error == ENXIO;
}

// The driver's strings sit in fixed-size arrays; the length is bounded by the array in case no
// terminator is found.
std::string CString(const uint8_t* bytes, size_t size) {
  return std::string(reinterpret_cast<const char*>(bytes),
                     strnlen(reinterpret_cast<const char*>(bytes), size));
}

// Capture-capable (the device's own caps when the driver reports them per node).
bool Captures(const v4l2_capability& cap) {
  uint32_t caps = (cap.capabilities & V4L2_CAP_DEVICE_CAPS) ? cap.device_caps : cap.capabilities;
  // Streaming is required as well, because Start works through queued mmap buffers and not through
  // read().
  return (caps & V4L2_CAP_VIDEO_CAPTURE) && (caps & V4L2_CAP_STREAMING);
}

// V4L2 gives seconds per frame, so each rate is the reciprocal: an interval of 1/30 becomes {30,
// 30}. In a range the longest interval is the lowest rate, so 1/30 to 1/5 becomes {5, 30}. The cap
// of 64 ends the loop even if the driver never does.
std::vector<V4l2FrameSize::Rate> Rates(V4l2Io& io, int fd, uint32_t fourcc, uint32_t width,
                                       uint32_t height) {
  std::vector<V4l2FrameSize::Rate> rates;
  v4l2_frmivalenum ival{};
  ival.pixel_format = fourcc;
  ival.width = width;
  ival.height = height;
  for (ival.index = 0;
       ival.index < 64 && RetryIoctl(io, fd, VIDIOC_ENUM_FRAMEINTERVALS, &ival) == 0;
       ++ival.index) {
    if (ival.type == V4L2_FRMIVAL_TYPE_DISCRETE) {
      if (ival.discrete.numerator == 0)
        continue;
      double fps = static_cast<double>(ival.discrete.denominator) / ival.discrete.numerator;
      rates.push_back({fps, fps});
    } else {
      const v4l2_fract& shortest = ival.stepwise.min;
      const v4l2_fract& longest = ival.stepwise.max;
      if (shortest.numerator == 0 || longest.numerator == 0)
        break;
      rates.push_back({static_cast<double>(longest.denominator) / longest.numerator,
                       static_cast<double>(shortest.denominator) / shortest.numerator});
      // A stepwise or continuous answer describes the whole range in its first entry; there is no
      // next one to ask for.
      break;
    }
  }
  return rates;
}

} // namespace

std::vector<V4l2DeviceInfo> ListV4l2Cameras(const std::string& devDir, V4l2Io& io) {
  std::vector<V4l2DeviceInfo> out;
  std::error_code ec;
  // With ec, a directory that cannot be opened gives an empty list instead of an exception.
  for (const auto& entry : std::filesystem::directory_iterator(devDir, ec)) {
    std::string name = entry.path().filename().string();
    if (name.rfind("video", 0) != 0)
      continue;
    std::string error;
    // Open doubles as the filter. The camera lives only for this statement, so the node is closed
    // again before the next one is tried.
    if (auto camera = V4l2Camera::Open(entry.path().string(), error, io))
      out.push_back(camera->Info());
  }
  std::sort(out.begin(), out.end(),
            [](const V4l2DeviceInfo& a, const V4l2DeviceInfo& b) { return a.path < b.path; });
  return out;
}

int V4l2Camera::Xioctl(unsigned long request, void* arg) const {
  return RetryIoctl(io_, fd_, request, arg);
}

std::unique_ptr<V4l2Camera> V4l2Camera::Open(const std::string& path, std::string& error,
                                             V4l2Io& io) {
  int fd = io.Open(path);
  if (fd < 0) {
    error = Errno(("cannot open " + path).c_str());
    return nullptr;
  }
  v4l2_capability cap{};
  if (RetryIoctl(io, fd, VIDIOC_QUERYCAP, &cap) < 0 || !Captures(cap)) {
    error = path + " is not a video capture device";
    io.Close(fd);
    return nullptr;
  }
  V4l2DeviceInfo info{path, CString(cap.card, sizeof cap.card),
                      CString(cap.bus_info, sizeof cap.bus_info)};
  return std::unique_ptr<V4l2Camera>(new V4l2Camera(io, fd, std::move(info)));
}

V4l2Camera::~V4l2Camera() {
  Stop();
  if (fd_ >= 0)
    io_.Close(fd_);
}

std::vector<V4l2FrameSize> V4l2Camera::Formats() const {
  std::vector<V4l2FrameSize> out;
  v4l2_fmtdesc desc{};
  desc.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
  for (desc.index = 0; desc.index < 64 && Xioctl(VIDIOC_ENUM_FMT, &desc) == 0; ++desc.index) {
    if (desc.pixelformat != kFourCcYuyv && desc.pixelformat != kFourCcMjpeg)
      continue;
    v4l2_frmsizeenum size{};
    size.pixel_format = desc.pixelformat;
    for (size.index = 0; size.index < 256 && Xioctl(VIDIOC_ENUM_FRAMESIZES, &size) == 0;
         ++size.index) {
      // All entries of one pixel format share a type, so the first that is not discrete ends this
      // format.
      if (size.type != V4L2_FRMSIZE_TYPE_DISCRETE)
        break;
      out.push_back({desc.pixelformat, static_cast<int>(size.discrete.width),
                     static_cast<int>(size.discrete.height),
                     Rates(io_, fd_, desc.pixelformat, size.discrete.width, size.discrete.height)});
    }
  }
  return out;
}

bool V4l2Camera::Start(uint32_t fourcc, int width, int height, int fps, Frame frame,
                       std::function<void()> gone, std::string& error) {
  // Ends any earlier stream first; a driver refuses a new format while buffers are still
  // allocated.
  Stop();
  v4l2_format format{};
  format.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
  format.fmt.pix.pixelformat = fourcc;
  format.fmt.pix.width = static_cast<uint32_t>(width);
  format.fmt.pix.height = static_cast<uint32_t>(height);
  format.fmt.pix.field = V4L2_FIELD_NONE;
  if (Xioctl(VIDIOC_S_FMT, &format) < 0) {
    error = Errno("the camera refused the format");
    return false;
  }
  // VIDIOC_S_FMT may succeed with the nearest format the driver has. Asked for 1280x720, a camera
  // that answers 640x480 is turned down here, before any buffer is requested.
  if (format.fmt.pix.pixelformat != fourcc ||
      format.fmt.pix.width != static_cast<uint32_t>(width) ||
      format.fmt.pix.height != static_cast<uint32_t>(height)) {
    error = "the camera offers " + std::to_string(format.fmt.pix.width) + "x" +
            std::to_string(format.fmt.pix.height) + " instead";
    return false;
  }
  v4l2_streamparm parm{};
  parm.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
  // A time per frame, not a rate: 30 fps is 1/30 second.
  parm.parm.capture.timeperframe = {1, static_cast<uint32_t>(fps)};
  Xioctl(VIDIOC_S_PARM, &parm); // a camera without rate control runs at its own rate

  v4l2_requestbuffers request{};
  request.count = 4;
  request.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
  request.memory = V4L2_MEMORY_MMAP;
  if (Xioctl(VIDIOC_REQBUFS, &request) < 0 || request.count == 0) {
    error = Errno("the camera gave no buffers");
    return false;
  }
  // The driver writes back how many buffers it granted, which may differ from the 4 requested.
  for (uint32_t i = 0; i < request.count; ++i) {
    v4l2_buffer buffer{};
    buffer.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    buffer.memory = V4L2_MEMORY_MMAP;
    buffer.index = i;
    if (Xioctl(VIDIOC_QUERYBUF, &buffer) < 0) {
      error = Errno("cannot query a buffer");
      UnmapBuffers();
      return false;
    }
    void* start = io_.Map(fd_, buffer.length, buffer.m.offset);
    if (start == MAP_FAILED || Xioctl(VIDIOC_QBUF, &buffer) < 0) {
      // The text is made before the clean-up calls, which may change errno. This buffer is not in
      // buffers_ yet, so it is unmapped separately.
      error = Errno("cannot map a buffer");
      if (start != MAP_FAILED)
        io_.Unmap(start, buffer.length);
      UnmapBuffers();
      return false;
    }
    // Added in index order, so Run can look a buffer up by the index the driver returns.
    buffers_.push_back({start, buffer.length});
  }
  int type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
  if (Xioctl(VIDIOC_STREAMON, &type) < 0) {
    error = Errno("the camera would not start");
    UnmapBuffers();
    return false;
  }
  // Created only once streaming is on, so a valid wake_ also tells Stop that STREAMOFF is due.
  wake_ = eventfd(0, EFD_CLOEXEC);
  width_ = width;
  height_ = height;
  fourcc_ = fourcc;
  frame_ = std::move(frame);
  gone_ = std::move(gone);
  // Started last: Run reads the members set above without a lock.
  thread_ = std::thread([this] { Run(); });
  return true;
}

void V4l2Camera::Run() {
  for (;;) {
    pollfd fds[2] = {{fd_, POLLIN, 0}, {wake_, POLLIN, 0}};
    if (poll(fds, 2, -1) < 0) {
      if (errno == EINTR)
        continue;
      return;
    }
    // Looked at before the camera, so a stop request wins over a picture that is waiting.
    if (fds[1].revents != 0)
      return; // Stop
    v4l2_buffer buffer{};
    buffer.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    buffer.memory = V4L2_MEMORY_MMAP;
    if (Xioctl(VIDIOC_DQBUF, &buffer) < 0) {
      if (errno == EAGAIN)
        continue;
      // An error flagged by poll counts as the device being gone whatever errno says. Other
      // failures are retried.
      if (Gone(errno) || (fds[0].revents & (POLLERR | POLLHUP)) != 0) {
        if (gone_)
          gone_();
        return;
      }
      continue;
    }
    // A damaged picture is skipped but its buffer is still queued again below; otherwise the
    // driver would run out of buffers.
    if (buffer.index < buffers_.size() && (buffer.flags & V4L2_BUF_FLAG_ERROR) == 0 && frame_) {
      size_t used = std::min<size_t>(buffer.bytesused, buffers_[buffer.index].length);
      // The span points into the mapped buffer and is valid only until the callback returns,
      // because the driver may then refill it.
      frame_(width_, height_, fourcc_,
             {static_cast<const uint8_t*>(buffers_[buffer.index].start), used});
    }
    if (Xioctl(VIDIOC_QBUF, &buffer) < 0 && Gone(errno)) {
      if (gone_)
        gone_();
      return;
    }
  }
}

// Must not be called from the frame or gone callback, since the thread would join itself. It is
// still needed after a gone report: Run has ended by then, but the mappings remain.
void V4l2Camera::Stop() {
  if (thread_.joinable()) {
    uint64_t one = 1;
    (void)!write(wake_, &one, sizeof one);
    thread_.join();
  }
  if (wake_ >= 0) {
    close(wake_);
    wake_ = -1;
    int type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    Xioctl(VIDIOC_STREAMOFF, &type);
  }
  UnmapBuffers();
  frame_ = nullptr;
  gone_ = nullptr;
}

void V4l2Camera::UnmapBuffers() {
  for (const Mapped& m : buffers_)
    io_.Unmap(m.start, m.length);
  buffers_.clear();
  v4l2_requestbuffers release{};
  release.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
  release.memory = V4L2_MEMORY_MMAP;
  // Comes after the unmapping, as a driver may refuse to free buffers that are still mapped.
  Xioctl(VIDIOC_REQBUFS, &release); // count 0 frees the driver's buffers
}

} // namespace Quorvane::Platform
