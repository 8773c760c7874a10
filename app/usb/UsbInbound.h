#pragma once
// Where the machine's USB messages enter USB sharing. The session's link is made with this
// doorway and hands it each body on its receiving thread; USB sharing points it at the bridge
// of the session it negotiated, and away again when that session ends.
//
// Threads: Receive from any thread; RouteTo from the main thread. mutex_ guards the route and
// is never held while the route runs, so a body already on its way may arrive just after the
// route was cleared: the route must hold what it reaches weakly.

#include "platform/core/Mutex.h"

#include <cstdint>
#include <functional>
#include <span>

namespace Quorvane::Usb {

class UsbInbound {
public:
  using Route = std::function<void(std::span<const uint8_t>)>;
  UsbInbound() = default;
  UsbInbound(const UsbInbound&) = delete;
  UsbInbound& operator=(const UsbInbound&) = delete;

  // One message body from the machine; dropped while there is no route.
  void Receive(std::span<const uint8_t> body);
  // None: what arrives is dropped from now on.
  void RouteTo(Route route);
  // Whether what arrives now goes anywhere.
  bool Routed() const;

private:
  mutable Platform::Mutex mutex_;
  Route route_ QV_GUARDED_BY(mutex_);
};

} // namespace Quorvane::Usb
