#pragma once
// H.264 encoding of camera pictures with libx264 (through libavcodec), tuned for a live call:
// zero latency (no look-ahead, one picture in, its units out in the same call), Main profile,
// no B-frames, a key frame every 60 pictures and a VBV buffer sized from the bitrate so a burst
// never outruns the link. Camera pictures come as packed YUYV 4:2:2 or as MJPEG; both are turned
// into 4:2:0 for the encoder (libswscale), the MJPEG ones decoded first.
//
// Threads: one at a time (the webcam's sample queue; encoding is synchronous).

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace Quorvane::Video {

enum class CameraPixels { yuyv, mjpeg };

class H264Encoder {
public:
  static constexpr int kGop = 60;
  static constexpr int kFps = 30;

  struct Picture {
    std::vector<uint8_t> annexB; // start-code separated units, parameter sets with key frames
    bool keyFrame = false;
  };

  // None, with the reason, when libx264 is missing or refuses the size.
  static std::unique_ptr<H264Encoder> Create(int width, int height, int bitsPerSecond,
                                             std::string& error);
  ~H264Encoder();
  H264Encoder(const H264Encoder&) = delete;
  H264Encoder& operator=(const H264Encoder&) = delete;

  // One camera picture of the encoder's size. None when the bytes are not a picture of that
  // size (a short YUYV buffer, a broken JPEG) or the encoder produced nothing.
  std::optional<Picture> Encode(std::span<const uint8_t> pixels, CameraPixels layout);
  // Takes effect from the next picture.
  void SetBitrate(int bitsPerSecond);

  int Width() const { return width_; }
  int Height() const { return height_; }

  struct State;

private:
  H264Encoder(int width, int height);
  std::optional<Picture> EncodeConverted();

  int width_, height_;
  int64_t pts_ = 0;
  std::unique_ptr<State> state_;
};

} // namespace Quorvane::Video
