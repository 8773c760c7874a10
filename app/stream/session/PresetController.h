#pragma once
// The quality presets (smooth, balanced, sharp: a mode, a quality and a frame rate each) and which
// one the machine's report matches, the machine's tunables as this client set them, and the
// machine's test page.
//
// Threads: main thread only.

#include "app/stream/session/CommandSession.h"
#include "app/stream/session/Published.h"
#include "app/stream/session/SessionControls.h"
#include "wire/StreamMessages.h"

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>

namespace Quorvane::Stream {

class SettingsController;

class PresetController {
public:
  // The mode and quality the machine reports streaming with.
  struct MachineReport {
    StreamingMode mode;
    uint16_t quality;
  };
  using ReadMachineReport = std::function<MachineReport()>;

  PresetController(SettingsController& settings, CommandSession& session,
                   ReadMachineReport machineReport);
  PresetController(const PresetController&) = delete;
  PresetController& operator=(const PresetController&) = delete;

  // An unknown name changes nothing.
  void ApplyQualityPreset(const std::string& name);
  // The preset the machine's report and this client's frame rate match; none when none does.
  std::optional<std::string> CurrentQualityPreset() const;
  void SetHostTunable(HostTunable tunable, bool on);
  void SetHostTunableValue(HostTunable tunable, uint16_t value);
  void SetTestPage(bool on);
  // A new hello: the machine starts from its own defaults, its test page closed.
  void ForgetTunables();
  // A session started: the tunables set in the last one are forgotten (the test page's state
  // waits for the machine's hello).
  void SessionStarted();

  // The tunables this client set, by raw id, for the views to read and watch.
  const Published<std::map<uint16_t, bool>>& HostTunables() const { return hostTunables_; }
  const Published<std::map<uint16_t, uint16_t>>& HostTunableValues() const {
    return hostTunableValues_;
  }
  // Whether this client last asked the machine to show its test page in this session.
  bool TestPageShown() const { return testPageShown_; }

private:
  Published<std::map<uint16_t, bool>> hostTunables_;
  Published<std::map<uint16_t, uint16_t>> hostTunableValues_;
  bool testPageShown_ = false;
  SettingsController& settings_;
  CommandSession& session_;
  ReadMachineReport machineReport_;
};

} // namespace Quorvane::Stream
