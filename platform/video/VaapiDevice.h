#pragma once
// A VA-API device for libavcodec's hardware decoders: the DRM render node of the machine's GPU,
// opened through libva. A machine without one (no GPU, a virtual machine, a container without
// /dev/dri) has none, and its pictures are decoded in software as before.
//
// Threads: made and used on the decode thread; the reference it hands out may be passed to any
// libavcodec context, which keeps its own.

#include <memory>
#include <string>

struct AVBufferRef;

namespace Quorvane::Video {

class VaapiDevice {
public:
  ~VaapiDevice();
  VaapiDevice(const VaapiDevice&) = delete;
  VaapiDevice& operator=(const VaapiDevice&) = delete;

  // Opens the render node at `path`, or the first one the machine has when it is empty. None,
  // with why, when there is no node or libva cannot drive it.
  static std::unique_ptr<VaapiDevice> Open(const std::string& path, std::string* why);
  // The first /dev/dri/renderD* character device; empty when there is none.
  static std::string FirstRenderNode();

  AVBufferRef* Ref() const { return ref_; }
  const std::string& Path() const { return path_; }

private:
  VaapiDevice(AVBufferRef* ref, std::string path) : ref_(ref), path_(std::move(path)) {}
  AVBufferRef* ref_;
  std::string path_;
};

} // namespace Quorvane::Video
