/*
 * Splits the encoder's output into H.264 units and lays them out again as one start-coded frame.
 * Both splitters return spans that view the caller's buffer, so that buffer must stay alive until
 * Package has copied what it keeps. Package carries state from picture to picture: the last
 * parameter sets, which ResetParameterSets clears, and the frame counter, which it leaves alone.
 */
#include "app/channels/WebcamPackager.h"
#include "wireformat/ByteOrder.h"

namespace Quorvane::Channels {

namespace {

constexpr uint8_t kStartCode[4] = {0, 0, 0, 1};
constexpr uint8_t kSps = 7;
constexpr uint8_t kPps = 8;

void AppendUnit(std::vector<uint8_t>& out, std::span<const uint8_t> unit) {
  out.insert(out.end(), kStartCode, kStartCode + 4);
  out.insert(out.end(), unit.begin(), unit.end());
}

} // namespace

std::optional<std::vector<std::span<const uint8_t>>>
WebcamPackager::SplitLengthPrefixed(std::span<const uint8_t> block) {
  std::vector<std::span<const uint8_t>> units;
  size_t at = 0;
  while (at < block.size()) {
    if (block.size() - at < 4)
      return std::nullopt; // the block ends inside a length
    const uint64_t length = WireFormat::LoadBe32(block.data() + at);
    at += 4;
    // Comparing with the bytes left, rather than adding to `at`, cannot overflow: 00 00 00 09 41
    // 9A gives length 9 with 2 bytes left, so the whole block is refused.
    if (length == 0 || length > block.size() - at)
      return std::nullopt;
    units.push_back(block.subspan(at, static_cast<size_t>(length)));
    at += static_cast<size_t>(length);
  }
  return units;
}

std::optional<std::vector<std::span<const uint8_t>>>
WebcamPackager::SplitAnnexB(std::span<const uint8_t> stream) {
  // Positions just after each start code.
  std::vector<std::pair<size_t, size_t>> marks; // start code begins, unit begins
  for (size_t i = 0; i + 3 <= stream.size(); ++i) {
    if (stream[i] == 0 && stream[i + 1] == 0 && stream[i + 2] == 1) {
      // A zero in front of 00 00 01 belongs to the start code: in 02 00 00 00 01 the match is at 2
      // but the code begins at 1, which is where the previous unit ends.
      size_t begin = (i > 0 && stream[i - 1] == 0) ? i - 1 : i;
      marks.emplace_back(begin, i + 3);
      i += 2;
    }
  }
  if (marks.empty() || marks[0].first != 0)
    return std::nullopt;
  std::vector<std::span<const uint8_t>> units;
  for (size_t m = 0; m < marks.size(); ++m) {
    size_t begin = marks[m].second;
    size_t end = m + 1 < marks.size() ? marks[m + 1].first : stream.size();
    while (end > begin && stream[end - 1] == 0)
      --end; // trailing zero bytes belong to no unit
    if (end > begin)
      units.push_back(stream.subspan(begin, end - begin));
  }
  return units;
}

std::optional<EncodedFrame>
WebcamPackager::Package(const std::vector<std::span<const uint8_t>>& units, bool isKeyframe,
                        int width, int height) {
  if (width <= 0 || height <= 0 || width > 0xFFFF || height > 0xFFFF)
    return std::nullopt;
  EncodedFrame frame;
  frame.width = static_cast<uint16_t>(width);
  frame.height = static_cast<uint16_t>(height);
  frame.isKeyframe = isKeyframe;
  std::vector<uint8_t> slices;
  for (auto unit : units) {
    // The low five bits hold the H.264 unit type: 0x67 gives 7, 0x68 gives 8 and 0x65 gives 5.
    uint8_t type = unit.empty() ? 0 : unit[0] & 0x1F;
    if (type == kSps)
      sps_.assign(unit.begin(), unit.end());
    else if (type == kPps)
      pps_.assign(unit.begin(), unit.end());
    else if (!unit.empty())
      AppendUnit(slices, unit);
  }
  // Parameter sets alone make no frame, but by now they are stored for a later key frame.
  if (slices.empty())
    return std::nullopt;
  // Both sets must be known; with either missing, the key frame goes out with its slices alone.
  if (isKeyframe && !sps_.empty() && !pps_.empty()) {
    AppendUnit(frame.data, sps_);
    AppendUnit(frame.data, pps_);
  }
  frame.data.insert(frame.data.end(), slices.begin(), slices.end());
  frame.frameId = ++frameIdCounter_; // wraps from 2^32 - 1 to 0
  return frame;
}

void WebcamPackager::ResetParameterSets() {
  sps_.clear();
  pps_.clear();
}

} // namespace Quorvane::Channels
