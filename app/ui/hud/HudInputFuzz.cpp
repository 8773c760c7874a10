// Sequences of HudInput snapshots with extreme and non-finite values through push, the frame and
// the copy text.
#include "app/ui/hud/HudSampler.h"

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <limits>

namespace {

struct Reader {
  const uint8_t* data;
  size_t size;
  template <class T> T take() {
    T v{};
    if (size >= sizeof v) {
      std::memcpy(&v, data, sizeof v);
      data += sizeof v;
      size -= sizeof v;
    }
    return v;
  }
  double number() {
    switch (take<uint8_t>() % 6) {
    case 0:
      return std::numeric_limits<double>::quiet_NaN();
    case 1:
      return std::numeric_limits<double>::infinity();
    case 2:
      return -std::numeric_limits<double>::infinity();
    case 3:
      return std::numeric_limits<double>::max();
    default:
      return take<double>();
    }
  }
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace Quorvane::Hud;
  Reader r{data, size};
  HudSampler sampler({[](const std::string& t, uint8_t, double) { return 5.0 * t.size(); },
                      [&r] { return r.number(); }});
  while (r.size > 0) {
    HudInput in;
    in.connected = r.take<uint8_t>() & 1;
    in.now = r.number();
    in.wall = r.number();
    in.hostEncFps = r.number();
    in.linkRttMs = r.number();
    in.lastFrameS = r.number();
    in.quietS = r.number();
    in.hudCloseInS = r.number();
    if (r.take<uint8_t>() & 1)
      in.hostStatsDate = r.number();
    in.backlogMax = r.take<int64_t>();
    in.serverTargetFps = r.take<uint16_t>();
    in.abrScalePct = r.take<uint16_t>();
    in.pathRttMs = r.take<uint16_t>();
    in.pathMinRttMs = r.take<uint16_t>();
    in.hostEncodeBps = r.take<uint32_t>();
    in.receivedBps = r.take<uint32_t>();
    in.availBps = r.take<uint32_t>();
    in.budgetBps = r.take<uint32_t>();
    in.serverW = r.take<uint16_t>();
    in.monitorCount = r.take<int64_t>();
    const int streams = r.take<uint8_t>() % 5;
    for (int i = 0; i < streams; ++i) {
      auto& c = in.streams[r.take<uint8_t>()];
      c.arrived = r.take<uint64_t>();
      c.arrivedBytes = r.take<uint64_t>();
      c.decoded = r.take<uint64_t>();
      c.drawn = r.take<uint64_t>();
      c.noIdr = r.take<uint64_t>();
      c.decodeFail = r.take<uint64_t>();
      c.backlog = r.take<int64_t>();
      c.decodeTimeMs = r.number();
      c.lastFrameS = r.number();
      c.unshownPerSec = r.take<uint64_t>();
    }
    sampler.push(in);
    const auto mode = static_cast<HudMode>(r.take<uint8_t>() % 3);
    const HudFrame frame = sampler.frame(mode, std::nullopt);
    (void)frame.copyText(sampler.eventLogLines(200));
    if (r.take<uint8_t>() == 0xFF)
      sampler.reset();
  }
  return 0;
}
