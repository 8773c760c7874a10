// Page arguments come from the product page and replies from the helper socket: neither may
// crash the terminal operations, and no reply may carry the unlock token to the page.
// The display changes run against an in-memory display server, which checks that whatever
// reaches it is a place and a mode it could be asked for; Bluetooth against an in-memory stack,
// which checks that only addresses reach it.
// A kept display arrangement (a settings file can be edited by hand) is applied the same way.
// Input: JSON {"ops": [[op, args], ...], "replies": [helper replies, answered in turn],
// "savedLayout": the kept arrangement}.
#include "app/kiosk/DisplayChanges.h"
#include "app/kiosk/SavedDisplayLayout.h"
#include "app/kiosk/TerminalAudio.h"
#include "app/kiosk/TerminalDisplays.h"
#include "app/kiosk/TerminalSettings.h"
#include "app/kiosk/TerminalSettingsTestEnvironment.h"
#include "app/kiosk/testing/FakeBluetoothHost.h"
#include "app/kiosk/testing/FakeLabelPanels.h"
#include "platform/core/testing/FakeClock.h"
#include "platform/core/testing/ManualExecutor.h"
#include "platform/screen/testing/FakeScreenProvider.h"

#include <cmath>
#include <cstddef>
#include <cstdint>

namespace {

using namespace Quorvane::Kiosk;
using nlohmann::json;

struct ScriptedHelper : HelperChannel {
  json replies;
  size_t next = 0;
  void Send(json, double, Done done) override {
    if (replies.is_array() && next < replies.size())
      done(replies[next++]);
    else
      done(std::nullopt);
  }
};

// Two outputs and an input, enough for every branch of the sound request.
struct ScriptedAudio : AudioSystem {
  std::vector<AudioDeviceInfo> Devices(bool output) override {
    if (output)
      return {{"a", "A"}, {"b", ""}};
    return {{"mic", "Mic"}};
  }
  std::optional<std::string> DefaultDevice(bool output) override { return output ? "a" : "mic"; }
  bool SetDefaultDevice(bool, const std::string&) override { return true; }
  std::vector<double> ChannelVolumes(const std::string& o) override {
    return o == "a" ? std::vector<double>{0.5, 0.25} : std::vector<double>{};
  }
  bool SetVolume(const std::string&, double fraction) override {
    if (!(fraction >= 0 && fraction <= 1))
      __builtin_trap();
    return true;
  }
  std::optional<bool> Muted(const std::string&) override { return false; }
  bool SetMuted(const std::string&, bool) override { return true; }
};

// Two displays side by side with two modes each; a configuration is applied as given.
struct ScriptedDisplays : DisplayConfigurator {
  std::vector<DisplayInfo> displays;
  ScriptedDisplays() {
    DisplayModeInfo big{1920, 1080, 0, 0, 60, true, true}, small{1280, 720, 0, 0, 59.94};
    for (auto [id, x] : {std::pair{7u, 0}, {9u, 1920}}) {
      DisplayInfo d;
      d.id = id;
      d.name = "DP-" + std::to_string(id);
      d.x = x, d.width = 1920, d.height = 1080;
      d.current = big;
      d.modes = {big, small};
      d.primary = id == 7;
      displays.push_back(d);
    }
  }
  std::vector<DisplayInfo> OnlineDisplays() override { return displays; }
  uint32_t MainDisplay() override { return 7; }
  Result Apply(const DisplayConfiguration& configuration) override {
    for (const auto& [id, origin] : configuration.origins)
      if (!std::isfinite(origin.x) || !std::isfinite(origin.y))
        return {true, 8}; // what X answers for a place it cannot have
    for (DisplayInfo& d : displays) {
      if (auto it = configuration.modes.find(d.id); it != configuration.modes.end()) {
        if (it->second.width <= 0 || it->second.height <= 0)
          __builtin_trap();
        d.current = it->second;
        d.width = it->second.width, d.height = it->second.height;
      }
      if (auto it = configuration.origins.find(d.id); it != configuration.origins.end()) {
        // The page's numbers were range-checked before they became places.
        if (std::fabs(it->second.x) > 1e9 || std::fabs(it->second.y) > 1e9)
          return {true, 8};
        d.x = static_cast<int>(it->second.x), d.y = static_cast<int>(it->second.y);
      }
      if (auto it = configuration.mirrors.find(d.id); it != configuration.mirrors.end())
        d.mirrors = it->second;
    }
    return {true, 0};
  }
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto input = json::parse(data, data + size, nullptr, false);
  if (!input.is_object())
    return 0;
  // Before the settings, whose operations hold the Bluetooth logic that uses them.
  FakeBluetoothHost bluetoothHost;
  bluetoothHost.devices = {{"AA:BB:CC:DD:EE:01", "Keys", "", 5, 0x10, false, false}};
  bluetoothHost.inRange = bluetoothHost.devices;
  Quorvane::Platform::FakeScreenProvider screens;
  screens.screens = {Quorvane::Platform::Screen{}};
  FakeLabelPanels panels;
  ScriptedHelper helper;
  helper.replies = input.value("replies", json::array());
  if (helper.replies.is_array())
    for (const auto& reply : helper.replies)
      (void)ParseHelperStatus(reply);
  Quorvane::Platform::FakeClock clock;
  auto env = Quorvane::Kiosk::TerminalSettingsTestEnvironment(clock, helper);
  env.knownZone = [](const std::string& zone, std::function<void(bool)> known) {
    known(zone == "UTC");
  };
  auto settings = std::make_shared<TerminalSettings>(std::move(env));
  ScriptedDisplays displays;
  Quorvane::Platform::ManualExecutor main{clock};
  Quorvane::Platform::MemorySettings stored;
  if (input.contains("savedLayout"))
    stored.Set(kDisplayLayoutSettingsKey, input["savedLayout"]);
  (void)RestoreDisplayLayout(displays, stored, {});
  auto changes = std::make_shared<DisplayChanges>(DisplayChanges::Environment{
      &displays, &main, [](std::string_view, std::optional<Quorvane::CSLevel>) {}, &stored});
  ServeDisplayChanges(*settings, changes);
  auto bluetooth = std::make_shared<TerminalBluetooth>(
      TerminalBluetooth::Environment{&bluetoothHost, &main, &screens, &panels,
                                     [](std::string_view, std::optional<Quorvane::CSLevel>) {}});
  bluetooth->Start();
  ServeBluetooth(*settings, bluetooth);
  auto ops = input.value("ops", json::array());
  if (!ops.is_array())
    return 0;
  ScriptedAudio audio;
  for (const auto& call : ops) {
    if (!call.is_array() || call.size() != 2 || !call[0].is_string())
      continue;
    // The page's display and sound arguments, whatever the gate says.
    if (call[1].is_array())
      for (const auto& arg : call[1]) {
        (void)DisplayIdFrom(arg);
        (void)SetAudio(audio, arg, {});
        (void)changes->SetDisplay(arg);
        (void)changes->SetLayout(arg);
        (void)changes->SetTopology(arg);
        (void)changes->SetOrientation(arg, arg);
      }
    settings->Handle(call[0].get<std::string>(), call[1], [](std::optional<json> reply) {
      if (reply && reply->is_object() && reply->contains("unlockToken") &&
          !reply->value("ok", false))
        __builtin_trap();
    });
    for (const std::string& address : bluetoothHost.pairingsStarted)
      if (!TerminalBluetooth::DeviceId(address))
        __builtin_trap();
    bluetoothHost.FinishScan();
    main.Advance(std::chrono::seconds(16)); // the revert of anything not kept
    auto left = settings->UnlockSecondsLeft();
    if (left < 0 || left > 600)
      __builtin_trap();
  }
  return 0;
}
