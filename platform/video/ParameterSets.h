#pragma once

// Annex B byte-stream splitting and the few sequence parameter set fields the decoder needs to
// describe a stream before it decodes a picture.

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace Quorvane::Video {

// NAL units of an Annex B access unit (views into data, start codes removed). A start code is
// 00 00 01 or 00 00 00 01 with at least four bytes left from its first byte; bytes before the
// first start code are ignored.
std::vector<std::span<const uint8_t>> SplitAnnexB(std::span<const uint8_t> data);

// The NAL unit type (H.264: low five bits; HEVC: bits 1-6 of the first byte).
int NalUnitType(std::span<const uint8_t> nal, bool hevc);

namespace NalType {
inline constexpr int h264Sps = 7;
inline constexpr int h264Pps = 8;
inline constexpr int hevcVps = 32;
inline constexpr int hevcSps = 33;
inline constexpr int hevcPps = 34;
} // namespace NalType

struct SequenceInfo {
  int width = 0;        // after cropping
  int height = 0;       // after cropping
  int chromaFormat = 1; // 0 monochrome, 1 4:2:0, 2 4:2:2, 3 4:4:4
  int bitDepthLuma = 8;
  int bitDepthChroma = 8;
  bool operator==(const SequenceInfo&) const = default;
};

// None when the unit is cut short, malformed or describes an impossible picture.
std::optional<SequenceInfo> ParseH264Sps(std::span<const uint8_t> nal);
std::optional<SequenceInfo> ParseHevcSps(std::span<const uint8_t> nal);

} // namespace Quorvane::Video
