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

// Scripted cameras for tests.
class FakeCameraSystem final : public CameraSystem {
public:
  struct FakeCamera {
    CameraInfo info;
    bool connected = true;
    bool suspended = false;
    bool openFails = false;
    std::vector<WebcamFormat> formats;
    // Set while streaming: the test delivers frames and reports the device gone.
    std::function<void(CameraFrame)> deliver;
    std::function<void()> gone;
    std::optional<WebcamFormat> startedWith;
    int starts = 0;
  };
  std::vector<std::shared_ptr<FakeCamera>> cameras;
  std::optional<std::string> defaultId;

  std::shared_ptr<FakeCamera> Add(std::string id, std::string name, bool builtIn = false);
  std::vector<CameraInfo> List() override;
  std::optional<std::string> DefaultId() override { return defaultId; }
  bool Connected(const std::string& id) override;
  bool Suspended(const std::string& id) override;
  std::unique_ptr<Camera> Open(const std::string& id, std::string& error) override;

private:
  std::shared_ptr<FakeCamera> Find(const std::string& id);
};

// Emits one unit per frame, a key frame (with parameter sets) every `gop` frames.
class FakeVideoEncoder final : public VideoEncoder {
public:
  FakeVideoEncoder(int width, int height, int gop = 60)
      : width_(width), height_(height), gop_(gop) {}
  std::optional<Output> Encode(const CameraFrame& frame) override;
  void SetBitrate(int bitsPerSecond) override { bitrate = bitsPerSecond; }
  int bitrate = 0;

private:
  int width_, height_, gop_;
  int64_t count_ = 0;
};

} // namespace Quorvane::Channels
