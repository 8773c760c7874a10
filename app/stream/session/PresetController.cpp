/*
 * Applies named quality presets through the settings controller, and sends tunables and the test
 * page switch to the machine as session commands. What was asked for is recorded as soon as the
 * command is handed over, without waiting for a reply. The preset on show is not remembered but
 * worked out anew from the machine's report and the local frame rate.
 */
#include "app/stream/session/PresetController.h"

#include "app/stream/session/SettingsController.h"

namespace Quorvane::Stream {

namespace {
constexpr uint16_t kSetHostTunable = 22, kTestPage = 31;

struct Preset {
  const char* name;
  StreamingMode mode;
  uint16_t quality;
  uint16_t fixedFps; // 0: follows the display
};
constexpr Preset kPresets[] = {{"smooth", StreamingMode::responsive, 40, 30},
                               {"balanced", StreamingMode::adaptive, 80, 0},
                               {"sharp", StreamingMode::quality, 100, 0}};
} // namespace

PresetController::PresetController(SettingsController& settings, CommandSession& session,
                                   ReadMachineReport machineReport)
    : settings_(settings), session_(session), machineReport_(std::move(machineReport)) {}

void PresetController::ApplyQualityPreset(const std::string& name) {
  Platform::CheckMainThread(session_.SessionMain());
  for (const auto& preset : kPresets) {
    if (name != preset.name)
      continue;
    settings_.SetStreamingMode(preset.mode);
    settings_.SetStreamQuality(preset.quality);
    if (preset.fixedFps)
      settings_.SetDisplayRefresh(preset.fixedFps, false);
    else
      settings_.FollowDisplayRate();
    return;
  }
}

// Mode and quality come from the machine's report, so a preset just applied is named only once the
// machine reports its values.
std::optional<std::string> PresetController::CurrentQualityPreset() const {
  const MachineReport machine = machineReport_();
  const auto& override = settings_.DisplayRefreshOverride();
  for (const auto& preset : kPresets) {
    if (preset.mode != machine.mode || preset.quality != machine.quality)
      continue;
    // A preset without a fixed rate matches only while no override is set. A fixed one needs both
    // the override and the rate: a display followed at 30 does not count as "smooth".
    const bool rateMatches =
        preset.fixedFps == 0 ? !override : override && preset.fixedFps == settings_.TargetFPS();
    if (rateMatches)
      return preset.name;
  }
  return std::nullopt;
}

void PresetController::SetHostTunable(HostTunable tunable, bool on) {
  Platform::CheckMainThread(session_.SessionMain());
  const auto raw = static_cast<uint16_t>(tunable);
  session_.SessionCommand(kSetHostTunable, raw, on ? 1 : 0, 0);
  hostTunables_.Modify([&](auto& map) { map[raw] = on; });
  session_.SessionLog(std::string("[StreamManager] SET_HOST_TUNABLE ") + LogLabel(tunable) + " = " +
                      (on ? "1" : "0"));
}

void PresetController::SetHostTunableValue(HostTunable tunable, uint16_t value) {
  Platform::CheckMainThread(session_.SessionMain());
  const auto raw = static_cast<uint16_t>(tunable);
  // Switches and values use the same command but separate maps, so a tunable set both ways has an
  // entry in each.
  session_.SessionCommand(kSetHostTunable, raw, value, 0);
  hostTunableValues_.Modify([&](auto& map) { map[raw] = value; });
  session_.SessionLog(std::string("[StreamManager] SET_HOST_TUNABLE ") + LogLabel(tunable) + " = " +
                      std::to_string(value));
}

void PresetController::SetTestPage(bool on) {
  Platform::CheckMainThread(session_.SessionMain());
  session_.SessionCommand(kTestPage, on ? 1 : 0, 0, 0);
  testPageShown_ = on;
  session_.SessionLog(std::string("[StreamManager] TEST_PAGE ") + (on ? "open" : "close"));
}

// A hello clears the test page state as well, which SessionStarted on its own leaves standing.
void PresetController::ForgetTunables() {
  SessionStarted();
  testPageShown_ = false;
}

void PresetController::SessionStarted() {
  // Assigning a whole empty map drops every entry in one change to the published value.
  hostTunables_ = std::map<uint16_t, bool>{};
  hostTunableValues_ = std::map<uint16_t, uint16_t>{};
}

} // namespace Quorvane::Stream
