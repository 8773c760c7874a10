#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "transport/core/FrameCutter.h"

// Feeds the input in chunks whose sizes come from the input itself; every cut frame must carry
// the magic and its announced length, and the buffer must stay bounded.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using Quorvane::Transport::FrameCutter;
  FrameCutter cutter(4096);
  std::vector<uint8_t> out;
  size_t pos = 0;
  while (pos < size) {
    size_t chunk = 1 + data[pos] % 97;
    chunk = std::min(chunk, size - pos);
    cutter.Buffer().insert(cutter.Buffer().end(), data + pos, data + pos + chunk);
    pos += chunk;
    out.clear();
    cutter.CutInto(out);
    size_t at = 0;
    while (at < out.size()) {
      if (out.size() - at < 20)
        abort();
      const uint8_t* f = out.data() + at;
      if (f[0] != 0x79 || f[1] != 0x79 || f[2] != 0xDA || f[3] != 0x07)
        abort();
      uint64_t len = f[8] | (f[9] << 8) | (f[10] << 16) | (static_cast<uint64_t>(f[11]) << 24);
      if (len > 4096 || out.size() - at < 20 + len)
        abort();
      at += 20 + len;
    }
    if (cutter.Buffer().size() > 20 + 4096 + 97)
      abort();
  }
  return 0;
}
