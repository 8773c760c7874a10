#pragma once

#include <cstdint>
#include <memory>

struct AVFrame;

namespace Quorvane::Video {

// Planar layouts the decoder delivers; 10-bit samples sit in the low bits of 16-bit words.
enum class PixelFormat : uint8_t {
  none = 0,
  yuv420p8 = 1,
  yuv444p8 = 2,
  yuv420p10 = 3,
};
const char* PixelFormatName(PixelFormat format);

enum class ColourRange : uint8_t { unspecified, video, full };

// Colour description carried with each picture, as ITU-T H.273 code points (2 = unspecified).
struct ColourTags {
  uint8_t primaries = 2;
  uint8_t transfer = 2;
  uint8_t matrix = 2;
  ColourRange range = ColourRange::unspecified;
  bool operator==(const ColourTags&) const = default;
};
// BT.2020 primaries, SMPTE ST 2084 (PQ) transfer, BT.2020 non-constant-luminance matrix.
inline constexpr ColourTags kHdr10Tags{9, 16, 9, ColourRange::video};

// A decoded picture. Copies share the same reference-counted pixels; the decoder never writes
// into a picture once it has handed it out.
class VideoFrame {
public:
  VideoFrame() = default;
  VideoFrame(std::shared_ptr<const AVFrame> frame, PixelFormat format, ColourTags colour)
      : frame_(std::move(frame)), format_(format), colour_(colour) {}

  explicit operator bool() const { return frame_ != nullptr; }
  int Width() const;
  int Height() const;
  PixelFormat Format() const { return format_; }
  const ColourTags& Colour() const { return colour_; }
  static constexpr int kPlaneCount = 3;
  const uint8_t* Plane(int index) const;
  int Stride(int index) const;
  long UseCount() const { return frame_.use_count(); }
  const AVFrame* Raw() const { return frame_.get(); }

private:
  std::shared_ptr<const AVFrame> frame_;
  PixelFormat format_ = PixelFormat::none;
  ColourTags colour_;
};

} // namespace Quorvane::Video
