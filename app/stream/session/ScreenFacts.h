#pragma once
// What the session reads of this computer's screens, afresh on every call: their layout order,
// the frame rate to ask the machine for, and a signature that changes with any screen's place,
// size or scale.
//
// Threads: whichever thread may use the provider (the main one in the program).

#include "platform/screen/ScreenProvider.h"

#include <cstdint>
#include <string>
#include <vector>

namespace Quorvane::Stream {

// A display that does not say its rate counts as 60 Hz; no rate above 60 is asked for.
int CappedRefresh(int hz);
// The screens with the one at the origin first, the others in the provider's order.
std::vector<Platform::Screen> OrderedScreens(Platform::ScreenProvider& screens);
// The highest capped rate of the screens (the current screen's, or 60, without any).
uint16_t PreferredRefreshRate(Platform::ScreenProvider& screens);
// "x,y WxH@scale/Hz" of each screen (whole points), joined by "|": the screens' layout as the
// log tells its changes.
std::string ScreenSignature(Platform::ScreenProvider& screens);

} // namespace Quorvane::Stream
