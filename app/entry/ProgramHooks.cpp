#include "app/entry/ProgramHooks.h"

#include "app/entry/ManagerSession.h"

#include <algorithm>

namespace Quorvane::Entry {
namespace {
template <class T> std::pair<std::string, bool> Set(const char* name, const T& member) {
  return {name, static_cast<bool>(member)};
}
std::pair<std::string, bool> Given(const char* name, const std::string& text) {
  return {name, !text.empty()};
}
} // namespace

HookMembers HooksOf(const Shell::AppShell::Environment& e) {
  return {Set("main", e.main),
          Set("clock", e.clock),
          Set("stream", e.stream),
          Set("kiosk", e.kiosk),
          Set("surface", e.surface),
          Set("presentation", e.presentation),
          Set("networkHealth", e.networkHealth),
          Set("clientView", e.clientView),
          Set("panel", e.panel),
          Set("revealer", e.revealer),
          Set("screens", e.screens),
          Set("cameras", e.cameras),
          Set("log", e.log),
          Set("clearRemoteSession", e.clearRemoteSession),
          Set("logFilePath", e.logFilePath),
          Set("clearStoredSession", e.clearStoredSession),
          Set("accounts", e.accounts),
          Set("branding", e.branding),
          Set("machines", e.machines),
          Set("api", e.api),
          Set("makeConnectFlow", e.makeConnectFlow),
          Set("controls", e.controls),
          Set("support", e.support),
          Set("diagnostics", e.diagnostics),
          Set("updates", e.updates),
          Set("terminal", e.terminal),
          Set("quit", e.quit),
          Set("links", e.links),
          Set("pasteboard", e.pasteboard),
          Set("settings", e.settings),
          Set("setRemoteSession", e.setRemoteSession),
          Set("truncateLog", e.truncateLog),
          Set("resetMicPermission", e.resetMicPermission),
          Set("supportCodeSource", e.supportCodeSource),
          Set("newTraceId", e.newTraceId)};
}

HookMembers HooksOf(const Shell::StreamSettingsPanel::Environment& e) {
  return {Set("main", e.main),
          Set("timers", e.timers),
          Set("screens", e.screens),
          Set("kiosk", e.kiosk),
          Given("pagesRoot", e.pagesRoot.string()),
          Set("photos", e.photos),
          Set("streamWindow", e.streamWindow),
          Set("kioskFullscreenWindows", e.kioskFullscreenWindows),
          Set("openLink", e.openLink),
          Set("log", e.log),
          Set("onOpened", e.onOpened),
          Set("files", e.files)};
}

HookMembers HooksOf(const Shell::WebUIWindowController::Environment& e) {
  return {Set("main", e.main),         Set("screens", e.screens),
          Set("kiosk", e.kiosk),       Set("presentation", e.presentation),
          Set("photos", e.photos),     Given("pagesRoot", e.pagesRoot.string()),
          Set("openLink", e.openLink), Set("log", e.log),
          Set("files", e.files)};
}

HookMembers HooksOf(const Channels::InputHandler::Environment& e) {
  return {Set("view", e.view),
          Set("networkClient", e.networkClient),
          Set("host", e.host),
          Set("capture", e.capture),
          Set("permissions", e.permissions),
          Set("clock", e.clock),
          Set("executor", e.executor),
          Set("log", e.log)};
}

HookMembers HooksOf(const Channels::GtkInputHost::Hooks& h) {
  return {Set("inputSuspendedForJoin", h.inputSuspendedForJoin),
          Set("localOverlayActive", h.localOverlayActive),
          Set("sessionConnected", h.sessionConnected),
          Set("hasStreamManager", h.hasStreamManager),
          Set("appShellExists", h.appShellExists),
          Set("settingsPanelVisible", h.settingsPanelVisible),
          Set("hudMode", h.hudMode),
          Set("setHudMode", h.setHudMode),
          Set("copyDiagnostics", h.copyDiagnostics),
          Set("openSettingsPanel", h.openSettingsPanel),
          Set("closeSettingsPanel", h.closeSettingsPanel),
          Set("minimiseAllKiosk", h.minimiseAllKiosk),
          Set("postNotification", h.postNotification),
          Set("kioskFullscreen", h.kioskFullscreen),
          Set("windowIdentifier", h.windowIdentifier)};
}

HookMembers HooksOf(const Channels::ClipboardEnvironment& e) {
  return {Set("pasteboard", e.pasteboard),
          Set("main", e.main),
          Set("queue", e.queue),
          Set("clock", e.clock),
          Set("log", e.log),
          Given("receiveRoot", e.receiveRoot),
          Set("pumpMainLoop", e.pumpMainLoop),
          Set("formatBytes", e.formatBytes),
          Set("backOff", e.backOff)};
}

HookMembers HooksOf(const ProgramWindows::Environment& e) {
  return {Set("main", e.main),
          Set("clock", e.clock),
          Set("settings", e.settings),
          Set("screens", e.screens),
          Set("surface", e.surface),
          Set("presentation", e.presentation),
          Set("lockdown", e.lockdown),
          Set("terminate", e.terminate),
          Set("restoreProductUi", e.restoreProductUi),
          Set("fullScreenChanged", e.fullScreenChanged),
          Set("kioskWindowChanged", e.kioskWindowChanged),
          Set("copyToPasteboard", e.copyToPasteboard),
          Set("log", e.log),
          Set("appShellExists", e.appShellExists),
          Set("settingsPanelVisible", e.settingsPanelVisible),
          Set("openSettingsPanel", e.openSettingsPanel),
          Set("closeSettingsPanel", e.closeSettingsPanel),
          Set("notifications", e.notifications)};
}

HookMembers HooksOf(const ProgramMediaServices::Environment& e) {
  return {Set("link", e.link), Set("log", e.log), Given("receiveRoot", e.receiveRoot)};
}

HookMembers HooksOf(const StreamWindow::Environment& e) {
  return {Set("application", e.application),
          Set("main", e.main),
          Set("clock", e.clock),
          Set("settings", e.settings),
          Set("log", e.log),
          Set("closeRequested", e.closeRequested),
          Set("firstFrame", e.firstFrame)};
}

HookMembers HooksOf(const QuitPath::Environment& e) {
  return {Set("refuses", e.refuses),       Set("log", e.log),
          Set("flush", e.flush),           Set("terminate", e.terminate),
          Set("endSession", e.endSession), {"processId", e.processId != 0}};
}

HookMembers HooksOf(const LaunchConnect::Environment& e) {
  return {Set("main", e.main), Set("shell", e.shell), Set("log", e.log),
          Set("requestQuit", e.requestQuit), Set("connectAnswered", e.connectAnswered)};
}

HookMembers HooksOf(const CaptureEnvironment& e) {
  return {Set("main", e.main),           Set("clock", e.clock),
          Set("cameras", e.cameras),     Set("makeEncoder", e.makeEncoder),
          Set("makeInput", e.makeInput), Set("log", e.log)};
}

HookMembers HooksOf(const Stream::BrokerEnvironment& e) {
  return {Set("main", e.main),
          Set("settings", e.settings),
          Set("clock", e.clock),
          Set("pool", e.pool),
          Set("log", e.log),
          Set("setSessionId", e.setSessionId),
          Set("hardware444", e.hardware444),
          Set("hardware10Bit", e.hardware10Bit),
          Set("usbSharingEnabled", e.usbSharingEnabled)};
}

HookMembers HooksOf(const ManagerSession& s) {
  return {Set("perMonitorWindowCount", s.perMonitorWindowCount),
          Set("bringStreamWindowsToFront", s.bringStreamWindowsToFront)};
}

std::vector<std::string> UnsetNames(const HookMembers& members) {
  std::vector<std::string> unset;
  for (const auto& [name, set] : members)
    if (!set)
      unset.push_back(name);
  return unset;
}

std::vector<std::string> HookFaults(const std::map<std::string, HookMembers>& parts,
                                    const std::map<std::string, std::string>& leftUnset) {
  std::vector<std::string> faults;
  for (const auto& [part, members] : parts)
    for (const auto& name : UnsetNames(members))
      if (!leftUnset.count(part + "." + name))
        faults.push_back(part + "." + name + ": unset");
  for (const auto& [hook, why] : leftUnset) {
    const auto dot = hook.find('.');
    const auto found = parts.find(hook.substr(0, dot));
    if (found == parts.end()) {
      faults.push_back(hook + ": listed as left unset (" + why + "), but its part was not made");
      continue;
    }
    const auto unset = UnsetNames(found->second);
    if (std::find(unset.begin(), unset.end(), hook.substr(dot + 1)) == unset.end())
      faults.push_back(hook + ": set, but listed as left unset (" + why + ")");
  }
  return faults;
}

} // namespace Quorvane::Entry
