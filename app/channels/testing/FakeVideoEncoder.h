#pragma once

#include "app/channels/WebcamSeams.h"

#include <cstdint>
#include <optional>

namespace Quorvane::Channels {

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
