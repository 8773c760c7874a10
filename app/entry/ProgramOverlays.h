#pragma once
// The program's overlay views over its windows, wired: the stream overlays
// (Overlay::StreamOverlays) made for the session controller and handed to the program's windows.
//
// Threads: main thread only.

#include "base/LogSink.h"

#include <functional>
#include <memory>
#include <string_view>

namespace Quorvane::Platform {
class LocalInputHold;
class MainExecutor;
} // namespace Quorvane::Platform
namespace Quorvane::Stream {
class StreamManager;
struct SessionFeatures;
} // namespace Quorvane::Stream
namespace Quorvane::Usb {
class UsbRedirection;
}
namespace Quorvane::Health {
class NetworkHealth;
}
namespace Quorvane::Overlay {
class TenantMenuTab;
}

namespace Quorvane::Entry {

class ProgramWindows;

// The program's overlay views over its windows, for the controller `manager`: the plug banner
// follows `usb` and the pills' network state `health` (either may be none), the tabs `tenantTab`;
// the pointer over them holds the input in `inputHold`.
void AttachProgramOverlays(ProgramWindows& windows, std::shared_ptr<Stream::StreamManager> manager,
                           const Stream::SessionFeatures& features, Platform::MainExecutor& main,
                           Platform::LocalInputHold& inputHold, Usb::UsbRedirection* usbIfEnabled,
                           const Health::NetworkHealth* health, Base::LogSink log,
                           Overlay::TenantMenuTab& tenantTab, std::function<bool()> revealMenu);

} // namespace Quorvane::Entry
