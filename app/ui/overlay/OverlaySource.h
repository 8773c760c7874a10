#pragma once
// Reads what the overlays show from the session controller as one plain record, compared with
// the last one. Most of it is published (the program refreshes the views when it changes); a few
// plain fields (the webcam notice, the HUD mode) are read again by the views' poll.
//
// Threads: main thread only.

#include "app/ui/overlay/OverlayScene.h"

#include <functional>
#include <memory>

namespace Quorvane::Health {
class NetworkHealth;
}
namespace Quorvane::Usb {
struct UsbState;
}
namespace Quorvane::Stream {
class StreamManager;
struct SessionFeatures;
} // namespace Quorvane::Stream

namespace Quorvane::Overlay {

// The published values of the session controller and its feature parts as one plain record;
// `health` may be null (counts as good); the number
// of per-monitor windows is the stream windows' own, and so are the HUD frames (`hud` and
// `hudByMonitor` are left for the caller to fill from the windows' frame builder). Join deadlines
// stay on the controller's monotonic clock (StreamManager::NowSeconds()).
OverlayInputs ReadOverlayInputs(Stream::StreamManager& manager,
                                const Stream::SessionFeatures& features,
                                const Health::NetworkHealth* health, int perMonitorWindows);
// The USB client's hot-plug prompt, shown only while its session is ready.
void ApplyUsbState(OverlayInputs& inputs, const Usb::UsbState& usb);

} // namespace Quorvane::Overlay
