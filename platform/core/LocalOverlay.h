#pragma once
// Set while a local overlay or panel in front of the stream holds the user's input; while either
// is set, the input handler sends nothing to the machine. Any thread may read or write them.
// They are two, one for each writer: the overlays' hover (the union of every view's hover) and the
// stream settings panel (open and focused). With one shared flag, a hover that ended over the
// stream cleared the focused panel's hold, and the panel closing cleared a hover still held.

#include <atomic>

namespace Quorvane::Platform {

inline std::atomic<bool> localOverlayActive{false};
inline std::atomic<bool> localPanelActive{false};

} // namespace Quorvane::Platform
