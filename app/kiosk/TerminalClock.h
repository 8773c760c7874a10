#pragma once
// The clock facts of the terminal settings: "time" lists every known zone with its offset now,
// its label and the zone in force, and "set24Hour" keeps the 24-hour choice in the store it is
// given (the desktop's clock format in the program, DesktopClockFormat). The
// label and the 24-hour rule are plain functions; the system's facts (timedated's zone, the zone
// names and offsets, the locale's hour pattern) come through ClockFacts.
//
// Threads: main thread, but for ClockFacts and ClockState (any one thread at a time).

#include "app/kiosk/KioskHelperClient.h"
#include "platform/core/Required.h"
#include "platform/dbus/BusSource.h"
#include "platform/settings/Settings.h"

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace Quorvane::Kiosk {

class TerminalSettings;

// The settings key of the terminal's 24-hour choice (a Boolean; absent: the locale decides).
inline constexpr const char* kUse24HourKey = "quorvane.terminal.use24Hour";

struct ZoneEntry {
  std::string id;
  int offsetMinutes = 0;
  bool operator==(const ZoneEntry&) const = default;
};

// "(UTC+05:30) Kolkata", then ", <generic name>" when there is one and it differs from the city.
std::string ZoneLabel(const std::string& id, int offsetMinutes,
                      const std::optional<std::string>& genericName);
// The last non-empty component of `id` with "_" as spaces; `id` itself when there is none.
std::string ZoneCity(const std::string& id);
// Most negative offset first; equal offsets by id.
void SortZones(std::vector<ZoneEntry>& zones);
// A stored Boolean wins; else the locale's preferred-hour pattern decides (H or k: 24-hour).
bool Uses24Hour(const std::optional<nlohmann::json>& stored,
                const std::optional<std::string>& hourPattern);

class ClockFacts {
public:
  virtual ~ClockFacts() = default;
  virtual std::string CurrentZone() = 0;
  virtual std::vector<std::string> ZoneIds() = 0;
  // The zone's offset from UTC at `now` in whole minutes; none for an id no zone is made from.
  virtual std::optional<int> OffsetMinutes(const std::string& id,
                                           std::chrono::system_clock::time_point now) = 0;
  // The zone's generic name in British English.
  virtual std::optional<std::string> GenericName(const std::string& id) = 0;
  // The current locale's pattern for the preferred hour (skeleton "j").
  virtual std::optional<std::string> HourPattern() = 0;
};

// ICU for names, offsets and the hour pattern; tzdata.zi for the ids; timedated for the zone in
// force (ICU's host zone when timedated does not answer). `bus` (required; the system bus's source
// in the program) is reached on each reading of the zone.
class SystemClockFacts final : public ClockFacts {
public:
  explicit SystemClockFacts(Platform::Required<Platform::BusSource> bus,
                            std::string tzdataPath = "/usr/share/zoneinfo/tzdata.zi");
  std::string CurrentZone() override;
  std::vector<std::string> ZoneIds() override;
  std::optional<int> OffsetMinutes(const std::string& id,
                                   std::chrono::system_clock::time_point now) override;
  std::optional<std::string> GenericName(const std::string& id) override;
  std::optional<std::string> HourPattern() override;

private:
  Platform::BusSource bus_;
  std::string tzdataPath_;
};

// The zone and link names of a tzdata.zi text, each once.
std::vector<std::string> ReadTzdataZoneIds(const std::string& text);

// The "time" reply for the helper's `lastSync`, with the 24-hour choice stored (`stored24Hour`)
// or in `settings`. Asks timedated and reads every zone: run it away from the main thread, with
// the stored choice read there.
nlohmann::json ClockState(ClockFacts& facts, const std::optional<nlohmann::json>& stored24Hour,
                          const nlohmann::json& lastSync,
                          std::chrono::system_clock::time_point now);
nlohmann::json ClockState(ClockFacts& facts, const Platform::Settings& settings,
                          const nlohmann::json& lastSync,
                          std::chrono::system_clock::time_point now);
// The "set24Hour" reply; logs the new form when it was stored.
nlohmann::json Set24Hour(Platform::Settings& settings, const nlohmann::json& arg, const LogFn& log);

// Serves "set24Hour" into `settings` (the "time" reply comes through its clockState), which the
// operation keeps alive.
void ServeClock(TerminalSettings& terminal, std::shared_ptr<Platform::Settings> settings,
                LogFn log);

} // namespace Quorvane::Kiosk
