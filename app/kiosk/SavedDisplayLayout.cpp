/*
 * Turns the connected displays into a JSON arrangement keyed by output name, and turns such JSON
 * back into a configuration to apply. Saving writes the present arrangement or removes the stored
 * one. Restoring parses the stored value strictly, requires the saved and connected names to match
 * in both directions, stops if nothing would change, and only then builds modes, origins and
 * mirrors by display id. The list of displays read at the start of a restore also serves to put
 * things back if the server refuses.
 */
#include "app/kiosk/SavedDisplayLayout.h"

#include <cmath>
#include <map>
#include <set>

namespace Quorvane::Kiosk {
namespace {

// One output as stored. The defaulted equality compares all fields, position and refresh included,
// and InForce depends on that.
struct SavedDisplay {
  std::string name;
  int width = 0, height = 0;
  double refresh = 0;
  int x = 0, y = 0;
  std::string mirrorOf; // empty: none
  bool operator==(const SavedDisplay&) const = default;
};

// The settings file can be edited by hand: anything of the wrong type or out of range reads as
// no saved arrangement.
std::optional<int> IntField(const Json& entry, const char* key) {
  auto it = entry.find(key);
  if (it == entry.end() || !it->is_number())
    return std::nullopt;
  // Read as double first so that huge or non-finite numbers are caught before the cast, which
  // would be undefined for them. Fractions are cut off: 1920.7 gives 1920.
  const double value = it->get<double>();
  if (!std::isfinite(value) || std::fabs(value) > 1e6)
    return std::nullopt;
  return static_cast<int>(value);
}

// What the program writes: every output once, and a mirror's master an output that mirrors
// none (a master that is not listed is left for the connection check).
bool WellFormedSets(const std::vector<SavedDisplay>& list) {
  // Holds pointers into list, which must not change while the map is in use. A failed emplace
  // reveals a duplicate name.
  std::map<std::string, const SavedDisplay*> byName;
  for (const SavedDisplay& d : list)
    if (!byName.emplace(d.name, &d).second)
      return false;
  for (const SavedDisplay& d : list) {
    if (d.mirrorOf.empty())
      continue;
    auto master = byName.find(d.mirrorOf);
    // Refuses an output mirroring itself and chains: if A mirrors B and B mirrors C, the
    // arrangement is rejected, so a master always has a mode and place of its own.
    if (d.mirrorOf == d.name || (master != byName.end() && !master->second->mirrorOf.empty()))
      return false;
  }
  return true;
}

// All or nothing: one bad entry rejects the whole list, as a partial arrangement would leave some
// displays unplaced. Only mirrorOf may be absent. A result is never empty, and its names are
// unique and not empty.
std::optional<std::vector<SavedDisplay>> ReadSaved(const Json& saved) {
  if (!saved.is_object() || !saved.contains("displays") || !saved["displays"].is_array())
    return std::nullopt;
  std::vector<SavedDisplay> list;
  for (const Json& entry : saved["displays"]) {
    if (!entry.is_object())
      return std::nullopt;
    SavedDisplay d;
    auto name = entry.find("name");
    auto mirror = entry.find("mirrorOf");
    auto refresh = entry.find("refresh");
    auto w = IntField(entry, "width"), h = IntField(entry, "height");
    auto x = IntField(entry, "x"), y = IntField(entry, "y");
    if (name == entry.end() || !name->is_string() || name->get<std::string>().empty() || !w || !h ||
        !x || !y || refresh == entry.end() || !refresh->is_number() ||
        (mirror != entry.end() && !mirror->is_string()))
      return std::nullopt;
    d.name = name->get<std::string>();
    d.width = *w, d.height = *h, d.x = *x, d.y = *y;
    d.refresh = refresh->get<double>();
    if (mirror != entry.end())
      d.mirrorOf = mirror->get<std::string>();
    list.push_back(std::move(d));
  }
  if (list.empty() || !WellFormedSets(list))
    return std::nullopt;
  return list;
}

// Finds the offered mode of the same size whose refresh is less than 0.5 away; the first match
// wins. A saved 59.94 accepts a mode at 60, but not one at 50.
std::optional<DisplayModeInfo> SavedMode(const DisplayInfo& display, const SavedDisplay& saved) {
  for (const DisplayModeInfo& m : display.modes)
    if (m.width == saved.width && m.height == saved.height &&
        std::fabs(EffectiveRefresh(m, display) - saved.refresh) < 0.5)
      return m;
  return std::nullopt;
}

// Whether the displays are arranged as saved already (in whatever order the server lists them).
bool InForce(const std::vector<SavedDisplay>& saved, const std::vector<DisplayInfo>& online) {
  // The current state takes the same route through JSON as the saved one, so both sides are
  // truncated and checked alike. If it cannot be expressed that way, the answer is false and the
  // restore goes on.
  std::optional<std::vector<SavedDisplay>> current = ReadSaved(SavedDisplayLayoutOf(online));
  if (!current || current->size() != saved.size())
    return false;
  std::map<std::string, SavedDisplay> byName;
  for (const SavedDisplay& d : *current)
    byName[d.name] = d;
  // Names are unique on both sides and the counts are equal, so finding each saved entry unchanged
  // proves the two sets are the same.
  for (const SavedDisplay& d : saved)
    if (auto it = byName.find(d.name); it == byName.end() || !(it->second == d))
      return false;
  return true;
}

// The configuration that makes `online` again: mirrors first, then every display of its own at
// its mode and place.
DisplayConfiguration ConfigurationOf(const std::vector<DisplayInfo>& online) {
  std::set<uint32_t> ids;
  for (const DisplayInfo& d : online)
    ids.insert(d.id);
  DisplayConfiguration configuration;
  for (const DisplayInfo& d : online) {
    // A master that is not among the online displays is treated as none, so the configuration
    // never refers to an id outside the list.
    const bool mirror = d.mirrors != 0 && ids.count(d.mirrors);
    configuration.mirrors[d.id] = mirror ? d.mirrors : 0;
    // A mirror gets no mode or origin, and neither does a dark display, which has no current mode
    // to return to.
    if (mirror || !d.current)
      continue;
    configuration.modes[d.id] = *d.current;
    configuration.origins[d.id] = LayoutPoint{double(d.x), double(d.y)};
  }
  return configuration;
}

void Log(const LogFn& log, const std::string& line, std::optional<CSLevel> level = std::nullopt) {
  if (log)
    log(line, level);
}

} // namespace

Json SavedDisplayLayoutOf(const std::vector<DisplayInfo>& displays) {
  // Names are gathered in a pass of their own because a mirror may be listed before its master.
  // Ids serve only to resolve that link and are not stored.
  std::map<uint32_t, std::string> names;
  std::set<std::string> seen;
  for (const DisplayInfo& d : displays) {
    if (d.name.empty() || !seen.insert(d.name).second)
      return nullptr;
    names[d.id] = d.name;
  }
  Json list = Json::array();
  for (const DisplayInfo& d : displays) {
    if (!d.current)
      return nullptr; // an output without a picture: nothing to restore it to
    Json entry{{"name", d.name},
               {"width", d.current->width},
               {"height", d.current->height},
               {"refresh", EffectiveRefresh(*d.current, d)},
               {"x", d.x},
               {"y", d.y}};
    if (auto it = names.find(d.mirrors); d.mirrors != 0 && it != names.end())
      entry["mirrorOf"] = it->second;
    list.push_back(std::move(entry));
  }
  if (list.empty())
    return nullptr;
  return Json{{"displays", std::move(list)}};
}

void SaveDisplayLayout(DisplaySource& displays, Platform::Settings& settings) {
  Json saved = SavedDisplayLayoutOf(displays.OnlineDisplays());
  // An arrangement older than the one now in force must not come back at the next start.
  if (saved.is_null())
    settings.Remove(kDisplayLayoutSettingsKey);
  else
    settings.Set(kDisplayLayoutSettingsKey, std::move(saved));
}

bool RestoreDisplayLayout(DisplayConfigurator& displays, const Platform::Settings& settings,
                          const LogFn& log) {
  std::optional<Json> stored = settings.Get(kDisplayLayoutSettingsKey);
  if (!stored)
    return false;
  const std::string skipped = "[Terminal] saved display layout not applied: ";
  // From here on, names in saved are known to be unique and not empty.
  std::optional<std::vector<SavedDisplay>> saved = ReadSaved(*stored);
  if (!saved) {
    Log(log, skipped + "unreadable", CSLevel::warning);
    return false;
  }
  const std::vector<DisplayInfo> online = displays.OnlineDisplays();
  std::map<std::string, const DisplayInfo*> byName;
  // These pointers stay valid because online is const and outlives the map.
  for (const DisplayInfo& d : online)
    byName[d.name] = &d;
  std::set<std::string> named;
  for (const SavedDisplay& s : *saved) {
    named.insert(s.name);
    if (!byName.count(s.name)) {
      Log(log, skipped + s.name + " is not connected");
      return false;
    }
  }
  // The reverse check: a display plugged in since the save has no saved place. One without a name
  // always ends here, since saved names are never empty.
  for (const DisplayInfo& d : online)
    if (!named.count(d.name)) {
      Log(log, skipped + (d.name.empty() ? "a display" : d.name) + " is not in it");
      return false;
    }
  // Returning false here is no failure: it spares the screens a needless mode change, and nothing
  // is logged.
  if (InForce(*saved, online))
    return false;

  DisplayConfiguration configuration;
  for (const SavedDisplay& s : *saved) {
    const DisplayInfo& d = *byName[s.name];
    auto master = s.mirrorOf.empty() ? byName.end() : byName.find(s.mirrorOf);
    // Reached when a mirror's master is missing from the saved list as well; listed names were
    // already found to be connected.
    if (!s.mirrorOf.empty() && master == byName.end()) {
      Log(log, skipped + s.mirrorOf + " is not connected");
      return false;
    }
    // Zero is written explicitly for a display of its own, so mirroring now in effect is ended as
    // well as set up.
    configuration.mirrors[d.id] = master == byName.end() ? 0 : master->second->id;
    if (master != byName.end())
      continue; // a mirror takes its master's place and picture
    std::optional<DisplayModeInfo> mode = SavedMode(d, s);
    if (!mode) {
      Log(log, skipped + s.name + " no longer offers " + std::to_string(s.width) + "x" +
                   std::to_string(s.height));
      return false;
    }
    configuration.modes[d.id] = *mode;
    configuration.origins[d.id] = LayoutPoint{double(s.x), double(s.y)};
  }
  // Nothing has been changed up to this point, so the earlier returns need no undo.
  DisplayConfigurator::Result result = displays.Apply(configuration);
  if (!result.begun) {
    Log(log, skipped + "no configuration could be started", CSLevel::warning);
    return false;
  }
  // begun tells whether the change started at all, and a nonzero code that it started but was
  // refused. Only the second case needs the rollback.
  if (result.code != 0) {
    Log(log, "[Terminal] display configuration refused: " + std::to_string(result.code),
        CSLevel::warning);
    // The server may have made part of it before refusing: the start is left as it was found.
    DisplayConfigurator::Result back = displays.Apply(ConfigurationOf(online));
    if (!back.begun || back.code != 0)
      Log(log, skipped + "the arrangement before it could not be put back", CSLevel::warning);
    // False even when the rollback succeeded, because the saved arrangement is not in force.
    return false;
  }
  Log(log, "[Terminal] saved display layout applied");
  return true;
}

} // namespace Quorvane::Kiosk
