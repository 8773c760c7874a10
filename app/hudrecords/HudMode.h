#pragma once
// How much the heads-up display shows. The one type for it: the session controller keeps it, the
// input channel's shortcut cycles it and the HUD views draw by it, and none of them needs the
// rest of the HUD's records to name it.
//
// Threads: a plain value.

#include <cstdint>

namespace Quorvane::Hud {

// Raw values are the stored setting's.
enum class HudMode : uint8_t { off = 0, simple = 1, dev = 2 };

} // namespace Quorvane::Hud
