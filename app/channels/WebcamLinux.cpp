/*
 * Bridges the webcam's camera and encoder interfaces to V4L2 devices and the H.264 encoder. The
 * camera system lists nodes and opens them by path, after checking that the path lies in its
 * folder. An opened node is wrapped in an adapter that translates formats in both directions and
 * turns each picture into a frame with its own pixels. The encoder wrapper turns such a frame into
 * Annex B bytes and a key-frame flag. Each wrapper owns what it wraps.
 */
#include "app/channels/WebcamLinux.h"

#include "platform/camera/V4l2Camera.h"
#include "platform/video/H264Encoder.h"

namespace Quorvane::Channels {
namespace {

// Any code other than MJPEG becomes yuyv, and Start turns yuyv back into the YUYV code, so a
// further pixel layout needs a value in both places.
WebcamFormat::Pixel PixelOf(uint32_t fourcc) {
  return fourcc == Platform::kFourCcMjpeg ? WebcamFormat::Pixel::mjpeg : WebcamFormat::Pixel::yuyv;
}

class V4l2CameraAdapter final : public Camera {
public:
  explicit V4l2CameraAdapter(std::unique_ptr<Platform::V4l2Camera> camera)
      : camera_(std::move(camera)) {}

  std::vector<WebcamFormat> Formats() override {
    std::vector<WebcamFormat> out;
    for (const auto& size : camera_->Formats()) {
      WebcamFormat format;
      format.pixel = PixelOf(size.fourcc);
      format.width = size.width;
      format.height = size.height;
      for (const auto& rate : size.rates)
        format.rates.push_back({rate.minFps, rate.maxFps});
      out.push_back(std::move(format));
    }
    return out;
  }

  bool Start(const WebcamFormat& format, std::function<void(CameraFrame)> frame,
             std::function<void()> gone, std::string& error) override {
    uint32_t fourcc =
        format.pixel == WebcamFormat::Pixel::mjpeg ? Platform::kFourCcMjpeg : Platform::kFourCcYuyv;
    // The rate asked for is a fixed 30, the default of ChooseFormat; format.rates is not consulted
    // here.
    return camera_->Start(
        fourcc, format.width, format.height, 30,
        [frame = std::move(frame)](int w, int h, uint32_t cc, std::span<const uint8_t> bytes) {
          CameraFrame out;
          out.width = w;
          out.height = h;
          out.pixel = PixelOf(cc);
          // The span does not own its bytes, so the frame takes a copy that can wait in a queue
          // after this callback has returned.
          out.pixels.assign(bytes.begin(), bytes.end());
          frame(std::move(out));
        },
        std::move(gone), error);
  }

  void Stop() override { camera_->Stop(); }

private:
  std::unique_ptr<Platform::V4l2Camera> camera_;
};

class X264Encoder final : public VideoEncoder {
public:
  explicit X264Encoder(std::unique_ptr<Video::H264Encoder> encoder)
      : encoder_(std::move(encoder)) {}
  std::optional<Output> Encode(const CameraFrame& frame) override {
    // The encoder keeps the size it was created with. A frame of another size gives no output
    // rather than a scaled picture; the caller needs a new encoder for it.
    if (frame.width != encoder_->Width() || frame.height != encoder_->Height())
      return std::nullopt;
    auto picture = encoder_->Encode(frame.pixels, frame.pixel == WebcamFormat::Pixel::mjpeg
                                                      ? Video::CameraPixels::mjpeg
                                                      : Video::CameraPixels::yuyv);
    if (!picture)
      return std::nullopt;
    return Output{std::move(picture->annexB), picture->keyFrame};
  }
  void SetBitrate(int bitsPerSecond) override { encoder_->SetBitrate(bitsPerSecond); }

private:
  std::unique_ptr<Video::H264Encoder> encoder_;
};

} // namespace

std::vector<CameraInfo> V4l2CameraSystem::List() {
  std::vector<CameraInfo> out;
  for (const auto& device : Platform::ListV4l2Cameras(devDir_, io_))
    out.push_back({device.path, device.name, false});
  return out;
}

std::optional<std::string> V4l2CameraSystem::DefaultId() {
  auto cameras = List();
  if (cameras.empty())
    return std::nullopt;
  return cameras.front().id;
}

bool V4l2CameraSystem::InDeviceFolder(const std::string& id) const {
  // Searching backwards from position 0 can match only at the start, so this is a prefix test on
  // the text alone. With /dev, "/dev/video0" passes, "/dev/sda" fails the prefix and
  // "/dev/video/../sda" fails on the dots.
  return id.rfind(devDir_ + "/video", 0) == 0 && id.find("..") == std::string::npos;
}

bool V4l2CameraSystem::Connected(const std::string& id) {
  std::string error;
  // The folder test must come first, as && then skips the open for an outside id. The device
  // opened for the answer is released when the statement ends, and one that cannot be opened
  // counts as not connected.
  return InDeviceFolder(id) && Platform::V4l2Camera::Open(id, error, io_) != nullptr;
}

std::unique_ptr<Camera> V4l2CameraSystem::Open(const std::string& id, std::string& error) {
  if (!InDeviceFolder(id)) {
    error = "not a camera: " + id;
    return nullptr;
  }
  auto camera = Platform::V4l2Camera::Open(id, error, io_);
  if (!camera)
    return nullptr;
  return std::make_unique<V4l2CameraAdapter>(std::move(camera));
}

VideoEncoderFactory X264EncoderFactory() {
  return [](int width, int height, int bitrate) -> std::unique_ptr<VideoEncoder> {
    std::string error;
    auto encoder = Video::H264Encoder::Create(width, height, bitrate, error);
    if (!encoder)
      return nullptr;
    return std::make_unique<X264Encoder>(std::move(encoder));
  };
}

} // namespace Quorvane::Channels
