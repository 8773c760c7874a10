/*
 * Connects the monitor layout code to a live session: one function hands over the remembered
 * values, and the link class forwards commands and layouts to the session manager for as long as
 * that exists.
 */
#include "app/windows/StreamManagerBinding.h"

namespace Quorvane::Windows {

LayoutState BindLayoutState(Stream::SessionLayout& layout, Stream::SettingsController& options) {
  // The initialisers below are positional and must follow the member order of LayoutState.
  auto shared = options.ShareWithLayout();
  return {layout.lastSentMonitorSig,
          shared.dpiAllHeads,
          shared.dpiByMon,
          layout.requestedResolution,
          shared.displayRefreshOverride,
          shared.targetFPS,
          layout.pendingInitialLayout,
          shared.useAllScreens,
          shared.retinaEnabled};
}

bool StreamManagerLayoutLink::Connected() const {
  auto m = manager_.lock();
  return m && m->GetConnectionState().kind == Stream::ConnectionState::Kind::connected;
}

bool StreamManagerLayoutLink::HasTransport() const {
  auto m = manager_.lock();
  return m && m->CurrentLink() != nullptr;
}

void StreamManagerLayoutLink::SendCommand(uint16_t command, uint16_t p1, uint16_t p2, uint16_t p3) {
  if (auto m = manager_.lock())
    m->SendCommand(command, p1, p2, p3); // skipped by the manager without a transport
}

void StreamManagerLayoutLink::SendMonitorLayout(
    const std::vector<Stream::QuorvaneMonitorDesc>& monitors) {
  // Holding the locked pointer keeps the manager alive until the send is done. The link is tested
  // separately from the connection state, since it may be null.
  auto m = manager_.lock();
  if (!m || !Connected())
    return;
  if (auto link = m->CurrentLink())
    link->SendMonitorLayout(monitors);
}

} // namespace Quorvane::Windows
