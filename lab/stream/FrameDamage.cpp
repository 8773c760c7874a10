#include "lab/stream/FrameDamage.h"

#include "platform/video/ParameterSets.h"

#include <algorithm>
#include <span>

namespace Quorvane::Lab {

namespace {
// The NAL header and the first bytes of the slice header survive a cut.
constexpr size_t kKeepH264 = 4, kKeepHevc = 6;

bool IsPicture(int type, bool hevc) {
  return hevc ? type < 32 : (type >= 1 && type <= 5);
}
} // namespace

bool FrameDamage::Apply(std::vector<uint8_t>& accessUnit, bool hevc, bool keyFrame) {
  if (keyFrame || accessUnit.size() < 16 || ++seen_ % kEvery != 0)
    return false;
  switch (damaged_++ % 3) {
  case 0:
    CutSlices(accessUnit, hevc);
    break;
  case 1:
    accessUnit.resize(accessUnit.size() / 2);
    break;
  default:
    Overwrite(accessUnit);
    break;
  }
  return true;
}

void FrameDamage::CutSlices(std::vector<uint8_t>& accessUnit, bool hevc) {
  std::vector<uint8_t> out;
  for (auto unit : Video::SplitAnnexB(accessUnit)) {
    const uint8_t start[] = {0, 0, 0, 1};
    out.insert(out.end(), std::begin(start), std::end(start));
    const size_t keep = IsPicture(Video::NalUnitType(unit, hevc), hevc)
                            ? std::min(unit.size(), hevc ? kKeepHevc : kKeepH264)
                            : unit.size();
    out.insert(out.end(), unit.begin(), unit.begin() + static_cast<ptrdiff_t>(keep));
  }
  accessUnit = std::move(out);
}

void FrameDamage::Overwrite(std::vector<uint8_t>& accessUnit) {
  // From a quarter in, past the start codes and slice headers, to three quarters.
  const size_t from = accessUnit.size() / 4, to = accessUnit.size() * 3 / 4;
  for (size_t i = from; i < to; ++i)
    accessUnit[i] = static_cast<uint8_t>(random_());
}

} // namespace Quorvane::Lab
