#pragma once
// The cameras and the encoder as the webcam capture sees them. The real ones (V4L2 devices,
// libx264 through libavcodec) fill these; the fakes script cameras that vanish, stall or sleep.
//
// Threads: the camera system and `Camera::Start/Stop` on the main thread; frames and the
// camera's "gone" report arrive on the camera's own thread; the encoder runs on the sample queue.

#include "app/channels/WebcamFormat.h"

#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace Quorvane::Channels {

struct CameraInfo {
  std::string id;
  std::string name;
  bool builtIn = false;
};

struct CameraFrame {
  int width = 0;
  int height = 0;
  WebcamFormat::Pixel pixel = WebcamFormat::Pixel::yuyv;
  std::vector<uint8_t> pixels{}; // in the format's pixel layout
};

class Camera {
public:
  virtual ~Camera() = default;
  virtual std::vector<WebcamFormat> Formats() = 0;
  // Starts streaming in `format`; `gone` is called once if the device disappears (ENODEV, EIO).
  virtual bool Start(const WebcamFormat& format, std::function<void(CameraFrame)> frame,
                     std::function<void()> gone, std::string& error) = 0;
  virtual void Stop() = 0;
};

class CameraSystem {
public:
  virtual ~CameraSystem() = default;
  virtual std::vector<CameraInfo> List() = 0;
  virtual std::optional<std::string> DefaultId() = 0;
  virtual bool Connected(const std::string& id) = 0;
  virtual bool Suspended(const std::string& id) = 0;
  virtual std::unique_ptr<Camera> Open(const std::string& id, std::string& error) = 0;
};

// H.264 encoding of one frame size: Annex-B units of one picture and whether it is a key frame.
class VideoEncoder {
public:
  struct Output {
    std::vector<uint8_t> annexB;
    bool keyFrame = false;
  };
  virtual ~VideoEncoder() = default;
  virtual std::optional<Output> Encode(const CameraFrame& frame) = 0;
  virtual void SetBitrate(int bitsPerSecond) = 0;
};
using VideoEncoderFactory =
    std::function<std::unique_ptr<VideoEncoder>(int width, int height, int bitrate)>;

} // namespace Quorvane::Channels
