#include "app/usb/UsbInbound.h"

#include <utility>

namespace Quorvane::Usb {

void UsbInbound::Receive(std::span<const uint8_t> body) {
  Route route;
  {
    Platform::MutexLock lock(mutex_);
    route = route_;
  }
  if (route)
    route(body);
}

void UsbInbound::RouteTo(Route route) {
  {
    Platform::MutexLock lock(mutex_);
    route_.swap(route);
  }
  // The previous route, now in `route`, is let go outside the lock.
}

bool UsbInbound::Routed() const {
  Platform::MutexLock lock(mutex_);
  return static_cast<bool>(route_);
}

} // namespace Quorvane::Usb
