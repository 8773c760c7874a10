#include "app/stream/session/HiddenKeyToggles.h"

#include "app/stream/session/StreamManager.h"

namespace Quorvane::Stream {

HiddenKeyToggles::HiddenKeyToggles(Platform::NotificationBus& bus, Platform::MainExecutor& main,
                                   std::weak_ptr<StreamManager> manager) {
  observers_.push_back(bus.Observe("QuorvaneToggleWatermark", [manager] {
    if (auto m = manager.lock())
      m->ToggleWatermark();
  }));
  // The HUD's views change on the next turn, outside the key handling that asked.
  observers_.push_back(bus.Observe("QuorvaneToggleDevOverlay", [manager, &main] {
    main.Post([manager] {
      if (auto m = manager.lock())
        m->ToggleDevHud();
    });
  }));
}

} // namespace Quorvane::Stream
