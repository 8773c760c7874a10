#pragma once
// The input handler's hidden key sequences, which show or hide the watermark
// ("QuorvaneToggleWatermark") and the developer HUD ("QuorvaneToggleDevOverlay") of the session.
// The program makes it beside the session controller, which it holds weakly: a sequence typed
// after the controller went does nothing.
//
// Threads: main thread only (the bus delivers there).

#include "platform/core/MainExecutor.h"
#include "platform/core/NotificationBus.h"

#include <memory>
#include <vector>

namespace Quorvane::Stream {

class StreamManager;

class HiddenKeyToggles {
public:
  HiddenKeyToggles(Platform::NotificationBus& bus, Platform::MainExecutor& main,
                   std::weak_ptr<StreamManager> manager);
  HiddenKeyToggles(const HiddenKeyToggles&) = delete;
  HiddenKeyToggles& operator=(const HiddenKeyToggles&) = delete;

private:
  std::vector<Platform::NotificationBus::Token> observers_;
};

} // namespace Quorvane::Stream
