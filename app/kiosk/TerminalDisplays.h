#pragma once
// The "displays" report of the terminal settings over a snapshot of the display server: every
// online display with its place, current mode, the modes to pick from, native size, recommended
// scale, orientation and connection, and the topology (one display, extended, mirrored, or one
// chosen display). On X a display is a RandR output: its id is the output's XID, the refresh of a
// mode its dot clock / (htotal x vtotal), the native mode the preferred one; X has no scaled
// modes, so every scale is 100, and no HDR.
//
// Threads: main thread.

#include "app/kiosk/KioskHelperClient.h"

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace Quorvane::Kiosk {

struct DisplayModeInfo {
  int width = 0, height = 0;           // pixels, of the unrotated panel
  int pointWidth = 0, pointHeight = 0; // 0: the pixel size
  double refresh = 0;                  // Hz; 0 when the server does not say
  bool preferred = false;              // the panel's own (native) mode
  bool platformDefault = false;
};

struct DisplayInfo {
  uint32_t id = 0;
  std::string name; // empty: "Display <n>"
  bool builtin = false;
  bool primary = false;
  bool active = true;
  int x = 0, y = 0, width = 0, height = 0; // bounds in the global space
  std::optional<DisplayModeInfo> current;
  std::vector<DisplayModeInfo> modes; // usable, in the server's order
  double rotation = 0;                // degrees
  double widthMm = 0;
  uint32_t mirrors = 0;     // the display this one mirrors, 0 for none
  double screenRefresh = 0; // the screen's own frame rate, 0 when unknown
};

class DisplaySource {
public:
  virtual ~DisplaySource() = default;
  virtual std::vector<DisplayInfo> OnlineDisplays() = 0; // in the server's order
};

// The id of a page argument: a decimal string (optional sign, digits only) or a number, within
// 0...4294967295; anything else gives nothing.
std::optional<uint32_t> DisplayIdFrom(const Json& value);

int OrientationOf(double rotation);
int ScalePercent(const DisplayModeInfo& mode);
double EffectiveRefresh(const DisplayModeInfo& mode, const DisplayInfo& display);
std::optional<DisplayModeInfo> NativeMode(const std::vector<DisplayModeInfo>& modes);
int RecommendedScale(const DisplayInfo& display, const std::optional<DisplayModeInfo>& native);
// True when mode record `a` sorts before `b` (largest first, then scale, then refresh).
bool ModeOrder(const Json& a, const Json& b);
std::map<uint32_t, int> DisplayNumbers(const std::vector<DisplayInfo>& displays);

// The "displays" reply; `onlyOn` is the display chosen by an "only:<id>" topology.
Json DisplaysReply(const std::vector<DisplayInfo>& displays, std::optional<uint32_t> onlyOn);

class TerminalSettings;
// Serves "displays" from `source` (null: no display server) with no display chosen, and "detect",
// which counts the online displays into the log (the page then reads "displays" again).
void ServeDisplays(TerminalSettings& settings, std::shared_ptr<DisplaySource> source,
                   LogFn log = nullptr);

} // namespace Quorvane::Kiosk
