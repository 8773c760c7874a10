#pragma once
// Display changes of the terminal settings and their timed revert: a new arrangement, the
// topology (extended, mirrored, or everything on one display) and the orientation check. Every
// change that is applied is provisional: unless "keepDisplay" comes within 15 s, the displays go
// back to how they were before the first unconfirmed change. A restore that fails is reported as
// failed, never as done.
//
// Threads: main thread; the revert timer runs on the given executor.

#include "app/kiosk/DisplayLayout.h"
#include "app/kiosk/TerminalDisplays.h"
#include "platform/core/MainExecutor.h"
#include "platform/core/Required.h"
#include "platform/settings/Settings.h"

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace Quorvane::Kiosk {

// One display's configuration as saved for a revert.
struct DisplayState {
  uint32_t id = 0;
  std::optional<DisplayModeInfo> mode;
  int x = 0, y = 0;
  uint32_t mirrorOf = 0;
};

// One transaction: applied whole or not at all.
struct DisplayConfiguration {
  std::map<uint32_t, DisplayModeInfo> modes;
  std::map<uint32_t, LayoutPoint> origins;
  std::map<uint32_t, uint32_t> mirrors; // display -> the one it mirrors, 0: none
};

class DisplayConfigurator : public DisplaySource {
public:
  struct Result {
    bool begun = false; // false: no configuration could be started (nothing to log)
    int code = 0;       // the server's refusal, 0 when completed
  };
  virtual uint32_t MainDisplay() = 0;
  virtual Result Apply(const DisplayConfiguration& configuration) = 0;
};

class DisplayChanges {
public:
  static constexpr std::chrono::seconds kRevertAfter{15};

  struct Environment {
    Platform::Required<DisplayConfigurator*> displays;
    Platform::Required<Platform::MainExecutor*> main; // times the revert
    Platform::Required<LogFn> log;
    // Keeps the arrangement after every change that completes (reverts included), for the next
    // kiosk start.
    Platform::Required<Platform::Settings*> settings;
  };
  explicit DisplayChanges(Environment env);

  // A display's mode and/or making it the main display.
  Json SetDisplay(const Json& options);
  Json SetLayout(const Json& options);
  Json SetTopology(const Json& value);
  Json SetOrientation(const Json& id, const Json& rotation);
  void Keep();
  // Answers "failed" when a held configuration could not be restored.
  Json Revert(const std::string& reason);
  std::optional<uint32_t> OnlyOn() const { return onlyOn_; }
  bool Pending() const { return before_.has_value(); }

private:
  std::vector<DisplayState> Capture();
  void Arm(std::vector<DisplayState> before);
  bool Restore(const std::vector<DisplayState>& states);
  bool Complete(const DisplayConfiguration& configuration);
  std::optional<DisplayInfo> Online(const Json& idValue);
  void Log(const std::string& line, std::optional<CSLevel> level = std::nullopt);

  Environment env_;
  std::optional<std::vector<DisplayState>> before_;
  std::optional<uint32_t> onlyOn_, onlyOnBefore_;
  Platform::TimerHandle revertTimer_;
};

// The usable mode of `display` for a size in its current orientation (0: the current one), a
// scale (0: the current one) and a refresh (0: the current one where offered, else the highest;
// else the highest within 0.5 Hz).
std::optional<DisplayModeInfo> FindMode(const DisplayInfo& display, int width, int height,
                                        int scale, double refresh);
// "1920x1080@60.0", "3840x2160@59.94".
std::string ModeDescription(const DisplayModeInfo& mode, const DisplayInfo& display);

class TerminalSettings;
// Serves "setDisplay", "setLayout", "setTopology", "setOrientation", "keepDisplay" and
// "revertDisplay".
void ServeDisplayChanges(TerminalSettings& settings, std::shared_ptr<DisplayChanges> changes);

} // namespace Quorvane::Kiosk
