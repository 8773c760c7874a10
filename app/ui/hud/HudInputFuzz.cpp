// Sequences of HudInput snapshots with extreme and non-finite values through push, the frame and
// the copy text.
#include "app/ui/hud/HudSampler.h"

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <limits>

// Named after the file: the replay program compiles it beside other fuzz targets.
namespace HudInputFuzzLocal {

// Cuts typed values off the front of the fuzzer's bytes. It doesn't own them, so it is valid only
// during the call that supplied them.
struct Reader {
  const uint8_t* data;
  size_t size;
  template <class T> T Take() {
    T v{};
    // When too few bytes are left the value is zero and nothing is consumed, so a smaller type can
    // still use the rest.
    if (size >= sizeof v) {
      std::memcpy(&v, data, sizeof v);
      data += sizeof v;
      size -= sizeof v;
    }
    return v;
  }
  double Number() {
    // Four of the six choices give special values that random bytes would seldom form; the other
    // two take the next eight bytes as they are.
    switch (Take<uint8_t>() % 6) {
    case 0:
      return std::numeric_limits<double>::quiet_NaN();
    case 1:
      return std::numeric_limits<double>::infinity();
    case 2:
      return -std::numeric_limits<double>::infinity();
    case 3:
      return std::numeric_limits<double>::max();
    default:
      return Take<double>();
    }
  }
};

} // namespace HudInputFuzzLocal

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using HudInputFuzzLocal::Reader;
  using Quorvane::Hud::HudFrame;
  using Quorvane::Hud::HudInput;
  using Quorvane::Hud::HudMode;
  using Quorvane::Hud::HudSampler;
  Reader r{data, size};
  // The content height callback reads from r as well, so r must outlive the sampler and Frame can
  // use up input.
  HudSampler sampler({[](const std::string& t, uint8_t, double) { return 5.0 * t.size(); },
                      [&r] { return r.Number(); }});
  // Ends for certain, because the first Take of each round consumes at least one byte.
  while (r.size > 0) {
    HudInput in;
    in.connected = r.Take<uint8_t>() & 1;
    // The clock may jump back or be non-finite, so Push also meets negative, infinite and NaN
    // intervals.
    in.now = r.Number();
    in.wall = r.Number();
    in.hostEncFps = r.Number();
    in.linkRttMs = r.Number();
    in.lastFrameS = r.Number();
    in.quietS = r.Number();
    in.hudCloseInS = r.Number();
    if (r.Take<uint8_t>() & 1)
      in.hostStatsDate = r.Number();
    in.backlogMax = r.Take<int64_t>();
    in.serverTargetFps = r.Take<uint16_t>();
    in.abrScalePct = r.Take<uint16_t>();
    in.pathRttMs = r.Take<uint16_t>();
    in.pathMinRttMs = r.Take<uint16_t>();
    in.hostEncodeBps = r.Take<uint32_t>();
    in.receivedBps = r.Take<uint32_t>();
    in.availBps = r.Take<uint32_t>();
    in.budgetBps = r.Take<uint32_t>();
    in.serverW = r.Take<uint16_t>();
    in.monitorCount = r.Take<int64_t>();
    const int streams = r.Take<uint8_t>() % 5;
    for (int i = 0; i < streams; ++i) {
      // Ids can repeat, in which case the later counters overwrite the earlier ones.
      auto& c = in.streams[r.Take<uint8_t>()];
      c.arrived = r.Take<uint64_t>();
      c.arrivedBytes = r.Take<uint64_t>();
      c.decoded = r.Take<uint64_t>();
      c.drawn = r.Take<uint64_t>();
      c.noIdr = r.Take<uint64_t>();
      c.decodeFail = r.Take<uint64_t>();
      c.backlog = r.Take<int64_t>();
      c.decodeTimeMs = r.Number();
      c.lastFrameS = r.Number();
      c.unshownPerSec = r.Take<uint64_t>();
    }
    sampler.Push(in);
    // The remainder keeps the cast within the raw modes 0 to 2.
    const auto mode = static_cast<HudMode>(r.Take<uint8_t>() % 3);
    const HudFrame frame = sampler.Frame(mode, std::nullopt);
    (void)frame.CopyText(sampler.EventLogLines(200));
    // One byte value in 256 resets, so history mostly builds up over several rounds.
    if (r.Take<uint8_t>() == 0xFF)
      sampler.Reset();
  }
  return 0;
}
