#pragma once
// The figures and grades one frame is built from, worked out once per frame from the newest
// samples; the simple view, the developer sections and the copy tail all read them.
//
// Threads: main thread only (as the sampler).

#include "app/ui/hud/HudSampler.h"

namespace Quorvane::Hud {

enum class StreamState { active, idle, stalled };

struct HudFigures {
  HudInput input;
  HudMonitorFacts facts;
  const HudSample* S = nullptr;
  HudStreamSample stream;
  size_t n = 0;
  double nPrime = 1, Z = 60, B = 1000 / 60.0, totalTarget = 60;
  double hostEnc = 0, hostEncLow60 = 0, hostEncLow3 = 0;
  double arrived = 0, decoded = 0, shown = 0, decodeTime = 0;
  double arrivedLow60 = 0, arrivedLow3 = 0, decodedPeak60 = 0, shownLow60 = 0, shownLow3 = 0;
  int64_t backlogPeak60 = 0;
  double deficit = 0, linkRtt = 0, clientQueue = 0, pathRtt = 0, pathFloor = 0, hostQueue = 0;
  double delivery = -1, headroom = -1, unshownShare = 0;
  uint64_t unshedBudget = 0;
  double source = 0, sourceLow60 = 0, sourceLow3 = 0, expected = 0, low60 = 0, low3 = 0;
  double lastFrame = 0, frameAge = 0, noIdrOnsets = 0;
  StreamState state = StreamState::active;
  bool sizeMismatch = false;

  HudGrade deficitG{}, shownG{}, decodedG{}, arrivedG{}, shownLow60G{}, shownLow3G{}, hostEncG{},
      overshootG{}, decodeTimeG{}, backlogG{}, linkG{}, hostQueueG{}, clientQueueG{}, lastFrameG{},
      quietG{}, deliveryG{}, abrG{}, headroomG{}, toGlassG{}, notShownG{}, noIdrG{}, decodeFailG{},
      supersededG{}, noDrawableG{}, keyframeReqG{}, unshownShareG{};
};

HudFigures ComputeFigures(const HudSampler& sampler, const HudMonitorFacts& facts);

// The developer sections and the copy tail.
std::vector<HudDevSection>
BuildDevSections(const HudFigures& f, std::optional<double> epochStart,
                 const std::function<double(const std::string&, uint8_t, double)>& textWidth);
std::vector<std::string> BuildCopyTail(const HudFigures& f);

// The build identifier compiled into the app.
const char* BuildIdentifier();

} // namespace Quorvane::Hud
