// Arbitrary access units through the Annex B splitter and both sequence parameter set readers.
#include "platform/video/ParameterSets.h"

#include <cstddef>
#include <cstdint>

using namespace Quorvane::Video;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::span<const uint8_t> bytes(data, size);
  for (auto unit : SplitAnnexB(bytes)) {
    if (unit.data() < data || unit.data() + unit.size() > data + size)
      __builtin_trap();
    (void)ParseH264Sps(unit);
    (void)ParseHevcSps(unit);
  }
  (void)ParseH264Sps(bytes);
  (void)ParseHevcSps(bytes);
  return 0;
}
