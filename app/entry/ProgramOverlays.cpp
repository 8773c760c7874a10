/*
 * Gathers the session's parts into one environment, builds the stream overlays from it and gives
 * them to the windows, which own them from then on. The main executor, tab, health and USB parts
 * go in as plain pointers, so they must outlive the overlays.
 */
#include "app/entry/ProgramOverlays.h"

#include "app/entry/ProgramWindows.h"
#include "app/ui/overlay/StreamOverlays.h"

namespace Quorvane::Entry {

void AttachProgramOverlays(ProgramWindows& windows, std::shared_ptr<Stream::StreamManager> manager,
                           const Stream::SessionFeatures& features, Platform::MainExecutor& main,
                           Platform::LocalInputHold& inputHold, Usb::UsbRedirection* usbIfEnabled,
                           const Health::NetworkHealth* health, Base::LogSink log,
                           Overlay::TenantMenuTab& tenantTab, std::function<bool()> revealMenu) {
  Overlay::StreamOverlays::Environment env{
      .main = &main,
      .tenantTab = &tenantTab,
      .manager = manager,
      .features = features,
      .perMonitorWindows = [&windows] { return windows.PerMonitorWindowCount(); },
      .health = health,
      .usbIfEnabled = usbIfEnabled,
      .revealMenu = std::move(revealMenu),
      .log = std::move(log)};
  windows.SetOverlays(std::make_unique<Overlay::StreamOverlays>(std::move(env), inputHold));
}

} // namespace Quorvane::Entry
