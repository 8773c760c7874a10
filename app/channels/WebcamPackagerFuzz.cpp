// Arbitrary encoder output: the split must stay inside the block, and a packaged frame must be
// start-coded units only.
#include "app/channels/WebcamPackager.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>

using Quorvane::Channels::WebcamPackager;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0)
    return 0;
  bool key = data[0] & 1;
  std::span<const uint8_t> block(data + 1, size - 1);
  WebcamPackager packager;
  for (auto split :
       {WebcamPackager::SplitLengthPrefixed(block), WebcamPackager::SplitAnnexB(block)}) {
    if (!split)
      continue;
    for (auto unit : *split)
      if (unit.data() < block.data() || unit.data() + unit.size() > block.data() + block.size())
        std::abort();
    auto frame = packager.Package(*split, key, 640, 480);
    if (frame && (frame->data.size() < 5 || frame->data[0] != 0 || frame->data[3] != 1))
      std::abort();
  }
  return 0;
}
