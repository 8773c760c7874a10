#pragma once
// The webcam's real seams on Linux: the V4L2 capture devices as the camera system (a device's
// node path is its id; the first one is the default) and libx264 as the encoder.
//
// Threads: as the seams say (WebcamSeams.h).

#include "app/channels/WebcamSeams.h"
#include "platform/camera/V4l2Io.h"

#include <string>

namespace Quorvane::Channels {

class V4l2CameraSystem final : public CameraSystem {
public:
  // `devDir` holds the video* nodes; tests point it elsewhere, and at an in-memory device.
  explicit V4l2CameraSystem(std::string devDir = "/dev",
                            Platform::V4l2Io& io = Platform::V4l2Io::System())
      : devDir_(std::move(devDir)), io_(io) {}
  std::vector<CameraInfo> List() override;
  std::optional<std::string> DefaultId() override;
  bool Connected(const std::string& id) override;
  // A laptop's camera switched off in firmware vanishes from V4L2: never "suspended" here.
  bool Suspended(const std::string&) override { return false; }
  std::unique_ptr<Camera> Open(const std::string& id, std::string& error) override;

private:
  // Only nodes of the device folder: an id from settings never opens an arbitrary path.
  bool InDeviceFolder(const std::string& id) const;

  std::string devDir_;
  Platform::V4l2Io& io_;
};

// libx264 at the given size and bitrate; none (the capture logs it) when it cannot be made.
VideoEncoderFactory X264EncoderFactory();

} // namespace Quorvane::Channels
