#include "app/entry/ProgramOverlays.h"

#include "app/entry/ProgramWindows.h"
#include "app/ui/overlay/StreamOverlays.h"

namespace Quorvane::Entry {

void AttachProgramOverlays(ProgramWindows& windows, std::shared_ptr<Stream::StreamManager> manager,
                           const Stream::SessionFeatures& features, Platform::MainExecutor& main,
                           Platform::LocalInputHold& inputHold, Usb::UsbRedirection* usbIfEnabled,
                           const Health::NetworkHealth* health,
                           std::function<void(std::string_view)> log,
                           Overlay::TenantMenuTab& tenantTab, std::function<bool()> revealMenu) {
  Overlay::StreamOverlays::Environment env;
  env.main = &main;
  env.tenantTab = &tenantTab;
  env.manager = manager;
  env.features.emplace(features);
  env.perMonitorWindows = [&windows] { return windows.PerMonitorWindowCount(); };
  env.health = health;
  env.usbIfEnabled = usbIfEnabled;
  env.log = std::move(log);
  env.revealMenu = std::move(revealMenu);
  windows.SetOverlays(std::make_unique<Overlay::StreamOverlays>(std::move(env), inputHold));
}

} // namespace Quorvane::Entry
