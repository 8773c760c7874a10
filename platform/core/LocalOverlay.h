#pragma once
// Set while a local panel or overlay in front of the stream holds the user's input; while it is
// set, the input handler sends nothing to the machine. Any thread may read or write it.

#include <atomic>

namespace Quorvane::Platform {

inline std::atomic<bool> localOverlayActive{false};

} // namespace Quorvane::Platform
