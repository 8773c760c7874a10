/*
 * Cuts an Annex B byte stream into NAL units and reads picture size, chroma format and bit depth
 * from H.264 and HEVC sequence parameter sets. The units are views into the caller's bytes, which
 * must outlive them. Each parser checks the unit type, hands the unit to a bit reader and walks
 * the fields strictly in stream order, since one field misread shifts those behind it. Values out
 * of range return at once, while running out of bits is only remembered and refused in Finish.
 */
#include "platform/video/ParameterSets.h"

namespace Quorvane::Video {

std::vector<std::span<const uint8_t>> SplitAnnexB(std::span<const uint8_t> d) {
  std::vector<std::span<const uint8_t>> units;
  const size_t n = d.size();
  size_t i = 0;
  while (i < n) {
    size_t code = 0;
    if (n - i >= 4 && d[i] == 0 && d[i + 1] == 0) {
      if (d[i + 2] == 1) {
        code = 3;
      } else if (d[i + 2] == 0 && d[i + 3] == 1) {
        code = 4;
      }
    }
    if (code == 0) {
      ++i;
      continue;
    }
    size_t start = i + code;
    size_t k = start;
    while (k < n) {
      // No start code fits in two bytes or fewer, so the tail belongs to this unit.
      if (n - k <= 2) {
        k = n;
        break;
      }
      // A three-byte code ends the unit even at the very end of the data, where the outer loop,
      // which wants four bytes, will not open another.
      if (d[k] == 0 && d[k + 1] == 0 &&
          (d[k + 2] == 1 || (n - k >= 4 && d[k + 2] == 0 && d[k + 3] == 1)))
        break;
      ++k;
    }
    if (k > start)
      units.push_back(d.subspan(start, k - start));
    // k is on the next start code or at n, and at least three past i, so the loop advances even
    // when the unit was empty and not stored.
    i = k;
  }
  return units;
}

int NalUnitType(std::span<const uint8_t> nal, bool hevc) {
  // -1 matches none of the NalType constants, so an empty unit is never taken for a parameter set.
  if (nal.empty())
    return -1;
  return hevc ? (nal[0] >> 1) & 0x3F : nal[0] & 0x1F;
}

namespace {

// Reads the RBSP of a NAL unit (emulation-prevention bytes removed). Reading past the end sets
// Failed() and yields zeros, so callers check once at the end.
class BitReader {
public:
  explicit BitReader(std::span<const uint8_t> nal, size_t headerBytes) {
    // A 3 after two zeros is dropped, so 00 00 03 01 is kept as 00 00 01. The zero count restarts
    // there, ready for the next such byte.
    int zeros = 0;
    for (size_t i = headerBytes; i < nal.size(); ++i) {
      if (zeros >= 2 && nal[i] == 3) {
        zeros = 0;
        continue;
      }
      zeros = nal[i] == 0 ? zeros + 1 : 0;
      rbsp_.push_back(nal[i]);
    }
  }
  uint32_t Bits(int count) {
    uint32_t v = 0;
    for (int i = 0; i < count; ++i)
      v = (v << 1) | Bit();
    return v;
  }
  uint32_t Bit() {
    if (pos_ >= rbsp_.size() * 8) {
      failed_ = true;
      return 0;
    }
    uint32_t b = (rbsp_[pos_ / 8] >> (7 - pos_ % 8)) & 1;
    ++pos_;
    return b;
  }
  void Skip(int count) {
    for (int i = 0; i < count; ++i)
      Bit();
  }
  // Unsigned exp-Golomb: count the zeros before the first 1, then read that many bits more. 00101
  // has two zeros and the tail 01, giving 3 + 1 = 4.
  uint32_t Ue() {
    int zeros = 0;
    while (Bit() == 0) {
      // Past the end Bit yields zeros for ever, so failed_ must stop the loop. At most 31 zeros
      // keeps the result within 2^32 - 2, and callers can add 1 without wrapping.
      if (failed_ || ++zeros > 31) {
        failed_ = true;
        return 0;
      }
    }
    if (zeros == 0)
      return 0;
    return static_cast<uint32_t>((uint64_t{1} << zeros) - 1 + Bits(zeros));
  }
  int32_t Se() {
    // Odd codes are positive and even ones are not: 1, 2, 3, 4 become 1, -1, 2, -2.
    uint32_t k = Ue();
    return (k & 1) ? static_cast<int32_t>((k + 1) / 2) : -static_cast<int32_t>(k / 2);
  }
  bool Failed() const { return failed_; }
  void Fail() { failed_ = true; }

private:
  std::vector<uint8_t> rbsp_;
  size_t pos_ = 0;
  bool failed_ = false;
};

constexpr uint32_t kMaxDimension = 16384;

// Both parsers end here. A failed read gives zeros that can pass the range checks, so the reader's
// state decides before the info is believed.
std::optional<SequenceInfo> Finish(BitReader& r, SequenceInfo info) {
  if (r.Failed() || info.width <= 0 || info.height <= 0)
    return std::nullopt;
  if (info.bitDepthLuma > 16 || info.bitDepthChroma > 16)
    return std::nullopt;
  return info;
}

// The values are not kept, but they must be tracked, because they decide how many deltas the list
// holds. Once next is 0 no more are read: a first delta of -8 gives (8 - 8 + 256) % 256 = 0 and
// ends the reading after one code.
void SkipScalingList(BitReader& r, int size) {
  int last = 8;
  int next = 8;
  for (int j = 0; j < size && !r.Failed(); ++j) {
    if (next != 0) {
      // A scaling delta is a signed byte; anything wider is a corrupt parameter set (and would
      // overflow the sum below).
      int32_t delta = r.Se();
      if (delta < -128 || delta > 127) {
        r.Fail();
        return;
      }
      next = (last + delta + 256) % 256;
    }
    last = next == 0 ? last : next;
  }
}

} // namespace

std::optional<SequenceInfo> ParseH264Sps(std::span<const uint8_t> nal) {
  if (nal.size() < 4 || NalUnitType(nal, false) != NalType::h264Sps)
    return std::nullopt;
  BitReader r(nal, 1);
  SequenceInfo info;
  uint32_t profile = r.Bits(8);
  r.Skip(16); // constraint flags, level
  if (r.Ue() > 31)
    return std::nullopt;
  bool separatePlanes = false;
  // Only these profiles carry the chroma format, bit depths and scaling lists; the others keep
  // SequenceInfo's defaults of 4:2:0 and 8 bits.
  switch (profile) {
  case 100:
  case 110:
  case 122:
  case 244:
  case 44:
  case 83:
  case 86:
  case 118:
  case 128:
  case 138:
  case 139:
  case 134:
  case 135: {
    uint32_t chroma = r.Ue();
    if (chroma > 3)
      return std::nullopt;
    info.chromaFormat = static_cast<int>(chroma);
    if (chroma == 3)
      separatePlanes = r.Bit();
    uint32_t luma = r.Ue();
    uint32_t chromaDepth = r.Ue();
    if (luma > 6 || chromaDepth > 6)
      return std::nullopt;
    info.bitDepthLuma = 8 + static_cast<int>(luma);
    info.bitDepthChroma = 8 + static_cast<int>(chromaDepth);
    r.Skip(1); // transform bypass
    if (r.Bit()) {
      // The first six lists have 16 entries and the rest 64; 4:4:4 has four more of the large
      // ones.
      int lists = chroma != 3 ? 8 : 12;
      for (int i = 0; i < lists; ++i)
        if (r.Bit())
          SkipScalingList(r, i < 6 ? 16 : 64);
    }
    break;
  }
  default:
    break;
  }
  if (r.Ue() > 12)
    return std::nullopt; // log2_max_frame_num_minus4
  uint32_t pocType = r.Ue();
  if (pocType == 0) {
    if (r.Ue() > 12)
      return std::nullopt;
  } else if (pocType == 1) {
    r.Skip(1);
    r.Se();
    r.Se();
    uint32_t cycle = r.Ue();
    if (cycle > 255)
      return std::nullopt;
    for (uint32_t i = 0; i < cycle && !r.Failed(); ++i)
      r.Se();
  } else if (pocType != 2) {
    return std::nullopt;
  }
  r.Ue(); // max_num_ref_frames
  r.Skip(1);
  uint32_t widthMbs = r.Ue() + 1;
  uint32_t heightUnits = r.Ue() + 1;
  bool frameMbsOnly = r.Bit();
  if (!frameMbsOnly)
    r.Skip(1);
  r.Skip(1); // direct_8x8_inference
  if (widthMbs > kMaxDimension / 16 || heightUnits > kMaxDimension / 16)
    return std::nullopt;
  int64_t width = int64_t{widthMbs} * 16;
  // Without frameMbsOnly a height unit covers two macroblock rows, hence the doubling here and in
  // cropY.
  int64_t height = int64_t{heightUnits} * 16 * (frameMbsOnly ? 1 : 2);
  if (r.Bit()) {
    // Offsets count crop units, not pixels. In progressive 4:2:0, 68 units make 1088 rows, and a
    // bottom offset of 4 takes off 2 * 4, leaving 1080. Sums are 64-bit because two offsets
    // together can exceed 32 bits.
    uint32_t left = r.Ue(), right = r.Ue(), top = r.Ue(), bottom = r.Ue();
    int arrayType = separatePlanes ? 0 : info.chromaFormat;
    int cropX = arrayType == 0 ? 1 : (arrayType == 3 ? 1 : 2);
    int cropY = (arrayType == 1 ? 2 : 1) * (frameMbsOnly ? 1 : 2);
    width -= int64_t{cropX} * (int64_t{left} + right);
    height -= int64_t{cropY} * (int64_t{top} + bottom);
  }
  // Cropping away the whole picture gives 0, which Finish refuses.
  info.width = width > 0 ? static_cast<int>(width) : 0;
  info.height = height > 0 ? static_cast<int>(height) : 0;
  return Finish(r, info);
}

std::optional<SequenceInfo> ParseHevcSps(std::span<const uint8_t> nal) {
  if (nal.size() < 4 || NalUnitType(nal, true) != NalType::hevcSps)
    return std::nullopt;
  BitReader r(nal, 2);
  SequenceInfo info;
  r.Skip(4); // sps_video_parameter_set_id
  // This is the number of sub-layers less one; the limit of 6 also keeps the loops below inside
  // their eight-entry arrays.
  int subLayers = static_cast<int>(r.Bits(3));
  if (subLayers > 6)
    return std::nullopt;
  r.Skip(1);
  r.Skip(96); // general profile, tier and level
  bool profilePresent[8] = {};
  bool levelPresent[8] = {};
  for (int i = 0; i < subLayers; ++i) {
    profilePresent[i] = r.Bit();
    levelPresent[i] = r.Bit();
  }
  // The flag pairs are padded to eight entries, but only when there is a sub-layer at all. With
  // two, six pairs are skipped.
  if (subLayers > 0)
    for (int i = subLayers; i < 8; ++i)
      r.Skip(2);
  for (int i = 0; i < subLayers; ++i) {
    if (profilePresent[i])
      r.Skip(88);
    if (levelPresent[i])
      r.Skip(8);
  }
  if (r.Ue() > 15)
    return std::nullopt;
  uint32_t chroma = r.Ue();
  if (chroma > 3)
    return std::nullopt;
  info.chromaFormat = static_cast<int>(chroma);
  // The plane bit is in the stream only for 4:4:4, so the short circuit keeps the reader aligned.
  bool separatePlanes = chroma == 3 && r.Bit();
  uint32_t w = r.Ue();
  uint32_t h = r.Ue();
  if (w > kMaxDimension || h > kMaxDimension)
    return std::nullopt;
  // HEVC codes the size in pixels, so only the crop offsets need scaling by the chroma
  // subsampling.
  int64_t width = w;
  int64_t height = h;
  if (r.Bit()) {
    uint32_t left = r.Ue(), right = r.Ue(), top = r.Ue(), bottom = r.Ue();
    int arrayType = separatePlanes ? 0 : info.chromaFormat;
    int subW = (arrayType == 1 || arrayType == 2) ? 2 : 1;
    int subH = arrayType == 1 ? 2 : 1;
    width -= int64_t{subW} * (int64_t{left} + right);
    height -= int64_t{subH} * (int64_t{top} + bottom);
  }
  uint32_t luma = r.Ue();
  uint32_t chromaDepth = r.Ue();
  if (luma > 8 || chromaDepth > 8)
    return std::nullopt;
  info.bitDepthLuma = 8 + static_cast<int>(luma);
  info.bitDepthChroma = 8 + static_cast<int>(chromaDepth);
  info.width = width > 0 ? static_cast<int>(width) : 0;
  info.height = height > 0 ? static_cast<int>(height) : 0;
  return Finish(r, info);
}

} // namespace Quorvane::Video
