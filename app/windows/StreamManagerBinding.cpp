#include "app/windows/StreamManagerBinding.h"

namespace Quorvane::Windows {

LayoutState BindLayoutState(Stream::StreamManager& m) {
  return {m.lastSentMonitorSig,
          m.dpiAllHeads,
          m.dpiByMon,
          m.requestedResolution,
          m.displayRefreshOverride,
          m.targetFPS,
          m.pendingInitialLayout,
          m.useAllScreens,
          m.retinaEnabled};
}

bool StreamManagerLayoutLink::connected() const {
  auto m = manager_.lock();
  return m && m->connectionState().kind == Stream::ConnectionState::Kind::connected;
}

bool StreamManagerLayoutLink::hasTransport() const {
  auto m = manager_.lock();
  return m && m->currentLink() != nullptr;
}

void StreamManagerLayoutLink::sendCommand(uint16_t command, uint16_t p1, uint16_t p2, uint16_t p3) {
  if (auto m = manager_.lock())
    m->sendCommand(command, p1, p2, p3); // skipped by the manager without a transport
}

void StreamManagerLayoutLink::sendMonitorLayout(
    const std::vector<Stream::QuorvaneMonitorDesc>& monitors) {
  auto m = manager_.lock();
  if (!m || !connected())
    return;
  if (auto link = m->currentLink())
    link->sendMonitorLayout(monitors);
}

} // namespace Quorvane::Windows
