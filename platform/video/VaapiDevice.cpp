/*
 * Finds a DRM render node and opens it as a libavutil VA-API device. Open picks the node, checks
 * access and creates the context; a failure gives null and a reason, so the caller can decode in
 * software.
 */
#include "platform/video/VaapiDevice.h"

extern "C" {
#include <libavutil/buffer.h>
#include <libavutil/error.h>
#include <libavutil/hwcontext.h>
}

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace Quorvane::Video {

VaapiDevice::~VaapiDevice() {
  // Drops this object's reference only; a codec context holding its own keeps the device alive.
  av_buffer_unref(&ref_);
}

std::string VaapiDevice::FirstRenderNode() {
  // The kernel numbers render nodes from 128, one per GPU.
  for (int minor = 128; minor < 192; ++minor) {
    const std::string path = "/dev/dri/renderD" + std::to_string(minor);
    struct stat st {};
    if (stat(path.c_str(), &st) == 0 && S_ISCHR(st.st_mode))
      return path;
  }
  return {};
}

// why is written on each failure without a check, so it must not be null.
std::unique_ptr<VaapiDevice> VaapiDevice::Open(const std::string& path, std::string* why) {
  const std::string node = path.empty() ? FirstRenderNode() : path;
  if (node.empty()) {
    *why = "no DRM render node";
    return nullptr;
  }
  // Checked first: libva reports a node it cannot open only as a failed initialisation.
  if (access(node.c_str(), R_OK | W_OK) != 0) {
    *why = node + ": " + std::strerror(errno);
    return nullptr;
  }
  AVBufferRef* ref = nullptr;
  const int status = av_hwdevice_ctx_create(&ref, AV_HWDEVICE_TYPE_VAAPI, node.c_str(), nullptr, 0);
  if (status < 0) {
    char text[AV_ERROR_MAX_STRING_SIZE] = {};
    av_strerror(status, text, sizeof text);
    *why = node + ": " + text;
    return nullptr;
  }
  // The constructor is private, which rules out std::make_unique; the new object takes over ref.
  return std::unique_ptr<VaapiDevice>(new VaapiDevice(ref, node));
}

} // namespace Quorvane::Video
