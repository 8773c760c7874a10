/*
 * Plays V4L2 capture devices from memory. A descriptor leads through its path to a node, so
 * descriptors opened on one path share format, buffers and queues. The expected order is S_FMT,
 * REQBUFS, mapping, QBUF and STREAMON, because buffer sizes come from the format. Buffer indices
 * then circulate: QBUF puts them in the queued list, Deliver fills one and moves it to the ready
 * list, and DQBUF hands it back to the caller. One mutex covers both the test's calls and the
 * camera's.
 */
#include "platform/camera/testing/FakeV4l2.h"

#include <linux/videodev2.h>
#include <sys/eventfd.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace Quorvane::Platform {
namespace {

// Lets a failing case end in one return statement while keeping the ioctl(2) convention of -1 plus
// errno.
int Refuse(int error) {
  errno = error;
  return -1;
}

void CopyName(uint8_t* out, size_t size, const std::string& text) {
  std::memset(out, 0, size);
  // Copying at most size - 1 bytes keeps the last zero as terminator: a 40-character name in the
  // 32-byte card field is cut to 31.
  std::memcpy(out, text.data(), std::min(size - 1, text.size()));
}

// The device's pixel formats in order: those with sizes first, then the others.
std::vector<uint32_t> Formats(const FakeV4l2::Device& device) {
  std::vector<uint32_t> out;
  for (const auto& size : device.sizes)
    if (std::find(out.begin(), out.end(), size.fourcc) == out.end())
      out.push_back(size.fourcc);
  for (uint32_t other : device.otherFormats)
    if (std::find(out.begin(), out.end(), other) == out.end())
      out.push_back(other);
  return out;
}

// The pointers lead into device.sizes, so they are good only while the mutex keeps Add from
// replacing the description. A position in the result is the index VIDIOC_ENUM_FRAMESIZES takes.
std::vector<const FakeV4l2::Size*> SizesOf(const FakeV4l2::Device& device, uint32_t fourcc) {
  std::vector<const FakeV4l2::Size*> out;
  for (const auto& size : device.sizes)
    if (size.fourcc == fourcc)
      out.push_back(&size);
  return out;
}

} // namespace

FakeV4l2::~FakeV4l2() {
  for (const auto& [fd, path] : fds_)
    ::close(fd);
}

void FakeV4l2::Add(const std::string& path, Device device) {
  MutexLock lock(mutex_);
  // Adding a path again replaces the description alone; buffers, counters and a set failure stay
  // with the node.
  nodes_[path].device = std::move(device);
}

void FakeV4l2::Signal(int fd) {
  uint64_t one = 1;
  if (fd >= 0)
    (void)!::write(fd, &one, sizeof one);
}

bool FakeV4l2::Deliver(const std::string& path, std::span<const uint8_t> bytes) {
  MutexLock lock(mutex_);
  auto it = nodes_.find(path);
  // Nothing is changed on refusal, so a test can repeat the call once the camera has queued a
  // buffer.
  if (it == nodes_.end() || !it->second.state.streaming || it->second.queued.empty())
    return false;
  Node& node = it->second;
  const uint32_t index = node.queued.front();
  node.queued.pop_front();
  auto& buffer = node.buffers[index];
  // A longer picture is cut to the buffer, and a shorter one leaves older bytes behind it. For a
  // 2x2 format the buffer holds 8 bytes, so 10 delivered bytes give a bytesused of 8.
  const size_t used = std::min(bytes.size(), buffer.size());
  std::copy_n(bytes.begin(), used, buffer.begin());
  node.ready.emplace_back(index, static_cast<uint32_t>(used));
  Signal(node.streamFd);
  return true;
}

void FakeV4l2::Fail(const std::string& path, int error) {
  MutexLock lock(mutex_);
  auto it = nodes_.find(path);
  if (it == nodes_.end())
    return;
  // The failure is set before the signal, under the same lock, so a poller woken by it finds the
  // error at its next dequeue. A failing dequeue takes no count, which leaves the descriptor
  // readable.
  it->second.failure = error;
  Signal(it->second.streamFd);
}

FakeV4l2::State FakeV4l2::StateOf(const std::string& path) const {
  MutexLock lock(mutex_);
  auto it = nodes_.find(path);
  return it == nodes_.end() ? State{} : it->second.state;
}

int FakeV4l2::Open(const std::string& path) {
  MutexLock lock(mutex_);
  auto it = nodes_.find(path);
  if (it == nodes_.end())
    return Refuse(ENOENT);
  // A semaphore: each delivered picture makes it readable once more, each dequeue takes one.
  int fd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK | EFD_SEMAPHORE);
  if (fd < 0)
    return -1;
  fds_[fd] = path;
  ++it->second.state.open;
  ++it->second.state.opens;
  return fd;
}

void FakeV4l2::Close(int fd) {
  MutexLock lock(mutex_);
  auto it = fds_.find(fd);
  if (it == fds_.end())
    return;
  Node& node = nodes_[it->second];
  --node.state.open;
  // The number must be forgotten before the descriptor is closed: the system may reuse it, and a
  // later Signal would write into an unrelated file.
  if (node.streamFd == fd)
    node.streamFd = -1;
  fds_.erase(it);
  ::close(fd);
}

FakeV4l2::Node* FakeV4l2::NodeOf(int fd) {
  auto it = fds_.find(fd);
  // The pointer outlives later calls to Add, since std::map does not move its elements and nodes
  // are not erased.
  return it == fds_.end() ? nullptr : &nodes_[it->second];
}

int FakeV4l2::Ioctl(int fd, unsigned long request, void* arg) {
  MutexLock lock(mutex_);
  Node* node = NodeOf(fd);
  if (node == nullptr)
    return Refuse(EBADF);
  switch (request) {
  case VIDIOC_REQBUFS:
  case VIDIOC_QUERYBUF:
  case VIDIOC_QBUF:
  case VIDIOC_DQBUF:
  case VIDIOC_STREAMON:
  case VIDIOC_STREAMOFF:
    return Buffers(*node, fd, request, arg);
  default:
    return Control(*node, fd, request, arg);
  }
}

// The queries and the format: what a camera describes about itself.
int FakeV4l2::Control(Node& node, int, unsigned long request, void* arg) {
  const Device& device = node.device;
  switch (request) {
  case VIDIOC_QUERYCAP: {
    auto* cap = static_cast<v4l2_capability*>(arg);
    *cap = {};
    CopyName(cap->card, sizeof cap->card, device.card);
    CopyName(cap->bus_info, sizeof cap->bus_info, device.bus);
    // device_caps speaks for this node and capabilities for the whole device. A metadata node
    // therefore still shows video capture in capabilities, and a caller has to look at device_caps
    // to tell them apart.
    cap->device_caps = device.capture ? V4L2_CAP_VIDEO_CAPTURE | V4L2_CAP_STREAMING
                                      : V4L2_CAP_META_CAPTURE | V4L2_CAP_STREAMING;
    cap->capabilities =
        V4L2_CAP_VIDEO_CAPTURE | V4L2_CAP_META_CAPTURE | V4L2_CAP_STREAMING | V4L2_CAP_DEVICE_CAPS;
    return 0;
  }
  case VIDIOC_ENUM_FMT: {
    auto* desc = static_cast<v4l2_fmtdesc*>(arg);
    const auto formats = Formats(device);
    // EINVAL past the last index is how V4L2 ends an enumeration, so callers count up from 0 until
    // they get it.
    if (desc->index >= formats.size())
      return Refuse(EINVAL);
    desc->pixelformat = formats[desc->index];
    return 0;
  }
  case VIDIOC_ENUM_FRAMESIZES: {
    auto* size = static_cast<v4l2_frmsizeenum*>(arg);
    const auto sizes = SizesOf(device, size->pixel_format);
    if (device.stepwiseSizes && !sizes.empty()) {
      if (size->index != 0)
        return Refuse(EINVAL);
      size->type = V4L2_FRMSIZE_TYPE_STEPWISE;
      // Minimum, maximum and step, first for width, then for height. The listed sizes merely
      // decide whether the format has this range; their values are not used.
      size->stepwise = {160, 1920, 16, 120, 1080, 8};
      return 0;
    }
    if (size->index >= sizes.size())
      return Refuse(EINVAL);
    size->type = V4L2_FRMSIZE_TYPE_DISCRETE;
    size->discrete = {sizes[size->index]->width, sizes[size->index]->height};
    return 0;
  }
  case VIDIOC_ENUM_FRAMEINTERVALS: {
    auto* ival = static_cast<v4l2_frmivalenum*>(arg);
    for (const Size* size : SizesOf(device, ival->pixel_format)) {
      if (size->width != ival->width || size->height != ival->height)
        continue;
      if (size->fps.empty()) {
        if (ival->index != 0)
          return Refuse(EINVAL);
        ival->type = V4L2_FRMIVAL_TYPE_STEPWISE;
        // Minimum, maximum and step are durations, so the shortest, 1/30 s, is the fastest rate
        // and 1/5 s the slowest.
        ival->stepwise = {{1, 30}, {1, 5}, {1, 30}};
        return 0;
      }
      if (ival->index >= size->fps.size())
        return Refuse(EINVAL);
      ival->type = V4L2_FRMIVAL_TYPE_DISCRETE;
      ival->discrete = {1, size->fps[ival->index]};
      return 0;
    }
    return Refuse(EINVAL);
  }
  case VIDIOC_S_FMT: {
    auto* format = static_cast<v4l2_format*>(arg);
    // Existing buffers were sized from the current format. To change it, stop streaming, unmap,
    // and free them with a REQBUFS count of 0.
    if (node.state.streaming || !node.buffers.empty())
      return Refuse(EBUSY);
    auto& pix = format->fmt.pix;
    // The forced size is written into the caller's struct, so a camera must read the answer back
    // rather than rely on what it asked.
    if (device.forcedWidth != 0) {
      pix.width = device.forcedWidth;
      pix.height = device.forcedHeight;
    }
    node.width = pix.width;
    node.height = pix.height;
    node.fourcc = pix.pixelformat;
    // Two bytes per pixel whatever the format, matching the allocation in REQBUFS: 1280x720 gives
    // 1843200.
    pix.sizeimage = pix.width * pix.height * 2;
    return 0;
  }
  case VIDIOC_S_PARM: {
    const auto& frame = static_cast<v4l2_streamparm*>(arg)->parm.capture.timeperframe;
    // The rate is the inverse of the interval in whole numbers: 1/30 gives 30, 1001/30000 gives
    // 29. A zero numerator would divide by zero and is stored as 0.
    node.state.fps = frame.numerator == 0 ? 0 : frame.denominator / frame.numerator;
    return 0;
  }
  default:
    return Refuse(ENOTTY);
  }
}

// Buffers and streaming: REQBUFS, QUERYBUF, QBUF, DQBUF, STREAMON and STREAMOFF.
int FakeV4l2::Buffers(Node& node, int fd, unsigned long request, void* arg) {
  auto* buffer = static_cast<v4l2_buffer*>(arg);
  switch (request) {
  case VIDIOC_REQBUFS: {
    auto* ask = static_cast<v4l2_requestbuffers*>(arg);
    // Map hands out addresses inside these vectors, so reallocating while one is mapped would
    // leave the camera with a dangling pointer.
    if (node.state.streaming || node.state.mapped != 0)
      return Refuse(EBUSY);
    node.queued.clear();
    node.ready.clear();
    // The granted count goes back to the caller, who must use it: asking for 12 yields 8.
    ask->count = std::min<uint32_t>(ask->count, 8);
    node.buffers.assign(ask->count, std::vector<uint8_t>(size_t{node.width} * node.height * 2));
    node.state.allocated = node.buffers.size();
    return 0;
  }
  case VIDIOC_QUERYBUF:
    if (buffer->index >= node.buffers.size())
      return Refuse(EINVAL);
    buffer->length = static_cast<uint32_t>(node.buffers[buffer->index].size());
    // The offset is just a token for Map, which divides it by kOffsetStep again: buffer 2 gets
    // 33554432 and comes back as index 2.
    buffer->m.offset = static_cast<uint32_t>(buffer->index * kOffsetStep);
    return 0;
  case VIDIOC_QBUF:
    if (node.failure != 0)
      return Refuse(node.failure);
    if (buffer->index >= node.buffers.size())
      return Refuse(EINVAL);
    node.queued.push_back(buffer->index);
    return 0;
  case VIDIOC_DQBUF: {
    if (node.failure != 0)
      return Refuse(node.failure);
    if (node.ready.empty())
      return Refuse(EAGAIN);
    // Takes one count from the semaphore, so with two pictures ready the descriptor stays readable
    // after the first. Deliver signals the descriptor that started streaming, so dequeue through
    // that one.
    uint64_t count = 0;
    (void)!::read(fd, &count, sizeof count);
    auto [index, used] = node.ready.front();
    node.ready.pop_front();
    buffer->index = index;
    buffer->bytesused = used;
    buffer->flags = 0;
    return 0;
  }
  case VIDIOC_STREAMON:
    if (node.buffers.empty())
      return Refuse(EINVAL);
    node.state.streaming = true;
    node.streamFd = fd;
    return 0;
  case VIDIOC_STREAMOFF:
    node.state.streaming = false;
    // Stopping takes back the queued and the undelivered buffers; they must be queued again before
    // the next stream can be filled.
    node.queued.clear();
    node.ready.clear();
    return 0;
  default:
    return Refuse(ENOTTY);
  }
}

void* FakeV4l2::Map(int fd, size_t length, int64_t offset) {
  MutexLock lock(mutex_);
  Node* node = NodeOf(fd);
  const int64_t index = offset / kOffsetStep;
  // The order matters: the null and range checks come before the buffer is indexed for its length.
  if (node == nullptr || offset % kOffsetStep != 0 || index < 0 ||
      static_cast<size_t>(index) >= node->buffers.size() ||
      length > node->buffers[static_cast<size_t>(index)].size()) {
    errno = EINVAL;
    return MAP_FAILED;
  }
  ++node->state.mapped;
  return node->buffers[static_cast<size_t>(index)].data();
}

void FakeV4l2::Unmap(void* start, size_t) {
  MutexLock lock(mutex_);
  // No descriptor is passed here, so the buffer is found by its start address across the nodes; an
  // address Map did not return changes nothing.
  for (auto& [path, node] : nodes_)
    for (auto& buffer : node.buffers)
      if (buffer.data() == start)
        --node.state.mapped;
}

} // namespace Quorvane::Platform
