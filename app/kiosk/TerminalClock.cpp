/*
 * Builds the clock reply of the terminal settings and stores the 24-hour choice. ClockState takes
 * the zone ids from a ClockFacts, drops those without an offset, sorts the rest by offset and id,
 * labels them, and adds the current zone and the hour form. SystemClockFacts supplies those facts
 * from D-Bus, ICU and the tzdata file, reading them anew on each call and keeping no results.
 * Set24Hour is the writing side, and ServeClock connects it to the settings operations.
 */
#include "app/kiosk/TerminalClock.h"
#include "platform/core/BoundedFile.h"

#include "app/kiosk/TerminalSettings.h"

#include <gio/gio.h>
#include <unicode/dtptngen.h>
#include <unicode/locid.h>
#include <unicode/timezone.h>
#include <unicode/tznames.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <set>
#include <sstream>

namespace Quorvane::Kiosk {

using Json = nlohmann::json;

namespace {

std::string Utf8(const icu::UnicodeString& text) {
  std::string out;
  text.toUTF8String(out);
  return out;
}

// ICU counts dates in milliseconds since 1970 as a double; anything finer is cut off.
UDate IcuDate(std::chrono::system_clock::time_point now) {
  return static_cast<UDate>(
      std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count());
}

// Only a zone ICU knows: it answers unknown ids with "Etc/Unknown".
std::unique_ptr<icu::TimeZone> MakeZone(const std::string& id) {
  std::unique_ptr<icu::TimeZone> zone(
      icu::TimeZone::createTimeZone(icu::UnicodeString::fromUTF8(id)));
  icu::UnicodeString made;
  if (!zone || zone->getID(made) == icu::UnicodeString(UCAL_UNKNOWN_ZONE_ID))
    return nullptr;
  return zone;
}

// Gives nothing when there is no bus, the call fails, or the value is empty or not a string, and
// CurrentZone then falls back to ICU. The call is synchronous and may hold the calling thread for
// up to 2 s.
std::optional<std::string> TimedatedZone(const Platform::BusSource& source) {
  GError* error = nullptr;
  GDBusConnection* bus = source.connect();
  if (!bus)
    return std::nullopt;
  GVariant* reply = g_dbus_connection_call_sync(
      bus, "org.freedesktop.timedate1", "/org/freedesktop/timedate1",
      "org.freedesktop.DBus.Properties", "Get",
      g_variant_new("(ss)", "org.freedesktop.timedate1", "Timezone"), G_VARIANT_TYPE("(v)"),
      G_DBUS_CALL_FLAGS_NONE, 2000, nullptr, &error);
  g_object_unref(bus);
  if (!reply) {
    g_clear_error(&error);
    return std::nullopt;
  }
  GVariant* value = nullptr;
  // Unpacking "v" hands out a new reference, so the value needs its own unref besides the reply's.
  // The text is copied into `zone` before either is released.
  g_variant_get(reply, "(v)", &value);
  std::optional<std::string> zone;
  if (g_variant_is_of_type(value, G_VARIANT_TYPE_STRING) && *g_variant_get_string(value, nullptr))
    zone = g_variant_get_string(value, nullptr);
  g_variant_unref(value);
  g_variant_unref(reply);
  return zone;
}

Json Failure(const std::string& code) {
  return Json{{"ok", false}, {"error", code}};
}

} // namespace

std::string ZoneCity(const std::string& id) {
  std::string city;
  std::istringstream parts(id);
  // Each non-empty part overwrites the one before, so the last one stays: "Europe//Paris/" gives
  // "Paris". An id of slashes alone leaves `city` empty and is returned as it is.
  for (std::string part; std::getline(parts, part, '/');)
    if (!part.empty())
      city = part;
  if (city.empty())
    return id;
  std::replace(city.begin(), city.end(), '_', ' ');
  return city;
}

std::string ZoneLabel(const std::string& id, int offsetMinutes,
                      const std::optional<std::string>& genericName) {
  // Widened first: the magnitude of INT_MIN does not fit an int.
  long long magnitude = std::llabs(static_cast<long long>(offsetMinutes));
  char offset[48];
  // The sign is taken from the offset and not from the hours, which would lose it below one hour:
  // -1 gives "-00:01". For -210 the magnitude 210 splits into 3 and 30, giving "-03:30".
  std::snprintf(offset, sizeof offset, "(UTC%s%02lld:%02lld)", offsetMinutes >= 0 ? "+" : "-",
                magnitude / 60, magnitude % 60);
  std::string city = ZoneCity(id);
  std::string label = std::string(offset) + " " + city;
  if (genericName && !genericName->empty() && *genericName != city)
    label += ", " + *genericName;
  return label;
}

void SortZones(std::vector<ZoneEntry>& zones) {
  std::sort(zones.begin(), zones.end(), [](const ZoneEntry& a, const ZoneEntry& b) {
    // std::sort does not keep equal elements in order, so the id settles ties and makes the result
    // the same each time.
    if (a.offsetMinutes != b.offsetMinutes)
      return a.offsetMinutes < b.offsetMinutes;
    return a.id < b.id; // std::string compares bytes: code-point order for UTF-8
  });
}

bool Uses24Hour(const std::optional<Json>& stored, const std::optional<std::string>& hourPattern) {
  // Only a real Boolean counts as a choice. A stored 1 or "yes" falls through to the locale's
  // pattern, and with no pattern either the answer is 12-hour.
  if (stored && stored->is_boolean())
    return stored->get<bool>();
  if (!hourPattern)
    return false;
  // Letters inside quotes are literal text, not fields.
  bool quoted = false;
  // In "h 'Hr' a" the H stands between quotes and is skipped, so the result is 12-hour. A doubled
  // quote flips the flag twice and changes nothing.
  for (char c : *hourPattern) {
    if (c == '\'')
      quoted = !quoted;
    else if (!quoted && (c == 'H' || c == 'k'))
      return true;
  }
  return false;
}

std::vector<std::string> ReadTzdataZoneIds(const std::string& text) {
  // The set removes duplicates, such as a link named like a zone, and returns the ids in byte
  // order.
  std::set<std::string> ids;
  std::istringstream lines(text);
  for (std::string line; std::getline(lines, line);) {
    // "Z <name> ..." names a zone, "L <target> <name>" a link.
    std::istringstream words(line);
    std::string kind, first, second;
    // Missing words stay empty, so a bare "Z" adds nothing. "L Etc/UTC UTC" adds its second name,
    // since the first is only the target.
    words >> kind >> first >> second;
    if (kind == "Z" && !first.empty())
      ids.insert(first);
    else if (kind == "L" && !second.empty())
      ids.insert(second);
  }
  return {ids.begin(), ids.end()};
}

SystemClockFacts::SystemClockFacts(Platform::Required<Platform::BusSource> bus,
                                   std::string tzdataPath)
    : bus_(bus.Get()), tzdataPath_(std::move(tzdataPath)) {}

std::string SystemClockFacts::CurrentZone() {
  if (std::optional<std::string> zone = TimedatedZone(bus_))
    return *zone;
  // Asked afresh every time: a zone changed since start must show.
  std::unique_ptr<icu::TimeZone> host(icu::TimeZone::detectHostTimeZone());
  icu::UnicodeString id;
  return host ? Utf8(host->getID(id)) : "UTC";
}

std::vector<std::string> SystemClockFacts::ZoneIds() {
  return ReadTzdataZoneIds(
      Platform::ReadBoundedFile(tzdataPath_, {Platform::kStateFileBound, true}).text);
}

std::optional<int> SystemClockFacts::OffsetMinutes(const std::string& id,
                                                   std::chrono::system_clock::time_point now) {
  std::unique_ptr<icu::TimeZone> zone = MakeZone(id);
  if (!zone)
    return std::nullopt;
  int32_t raw = 0, dst = 0;
  UErrorCode status = U_ZERO_ERROR;
  // The false says that the date is in UTC and not local time. Both results are in milliseconds:
  // Berlin in summer gives 3600000 + 3600000, which is 120 minutes.
  zone->getOffset(IcuDate(now), false, raw, dst, status);
  if (U_FAILURE(status))
    return std::nullopt;
  return (raw + dst) / 60000; // truncated toward zero, as whole seconds then minutes would be
}

std::optional<std::string> SystemClockFacts::GenericName(const std::string& id) {
  UErrorCode status = U_ZERO_ERROR;
  std::unique_ptr<icu::TimeZoneNames> names(
      icu::TimeZoneNames::createInstance(icu::Locale("en_GB"), status));
  if (U_FAILURE(status) || !names)
    return std::nullopt;
  icu::UnicodeString canonical;
  UBool system = false;
  // ICU looks names up by canonical id, so a link has to be resolved first or it could miss its
  // name.
  icu::TimeZone::getCanonicalID(icu::UnicodeString::fromUTF8(id), canonical, system, status);
  if (U_FAILURE(status))
    return std::nullopt;
  icu::UnicodeString name;
  names->getDisplayName(canonical, UTZNM_LONG_GENERIC, icu::Calendar::getNow(), name);
  if (name.isBogus() || name.isEmpty())
    return std::nullopt;
  return Utf8(name);
}

std::optional<std::string> SystemClockFacts::HourPattern() {
  UErrorCode status = U_ZERO_ERROR;
  std::unique_ptr<icu::DateTimePatternGenerator> generator(
      icu::DateTimePatternGenerator::createInstance(icu::Locale::getDefault(), status));
  if (U_FAILURE(status) || !generator)
    return std::nullopt;
  // ICU replaces "j" with the locale's preferred hour field, giving for example "HH" or "h a",
  // which Uses24Hour then reads.
  icu::UnicodeString pattern = generator->getBestPattern(icu::UnicodeString("j"), status);
  if (U_FAILURE(status))
    return std::nullopt;
  return Utf8(pattern);
}

Json ClockState(ClockFacts& facts, const Platform::Settings& settings, const Json& lastSync,
                std::chrono::system_clock::time_point now) {
  return ClockState(facts, settings.Get(kUse24HourKey), lastSync, now);
}

Json ClockState(ClockFacts& facts, const std::optional<Json>& stored24Hour, const Json& lastSync,
                std::chrono::system_clock::time_point now) {
  std::vector<ZoneEntry> entries;
  // An id that ICU cannot make a zone from has no offset and is left out of the list without
  // failing the reply.
  for (const std::string& id : facts.ZoneIds())
    if (std::optional<int> offset = facts.OffsetMinutes(id, now))
      entries.push_back({id, *offset});
  SortZones(entries);
  Json zones = Json::array();
  for (const ZoneEntry& entry : entries)
    zones.push_back(
        {{"id", entry.id},
         {"name", ZoneLabel(entry.id, entry.offsetMinutes, facts.GenericName(entry.id))},
         {"offsetMinutes", entry.offsetMinutes}});
  std::string current = facts.CurrentZone();
  // The zone in force is reported even if it is not among the listed ones, and with an offset of 0
  // if none can be found.
  return Json{{"ok", true},
              {"timeZone", current},
              {"utcOffsetMinutes", facts.OffsetMinutes(current, now).value_or(0)},
              {"use24Hour", Uses24Hour(stored24Hour, facts.HourPattern())},
              {"lastSync", lastSync},
              {"timeZones", std::move(zones)}};
}

Json Set24Hour(Platform::Settings& settings, const Json& arg, const LogFn& log) {
  if (!arg.is_boolean())
    return Failure("invalid");
  bool use24 = arg.get<bool>();
  // The log line comes after the write, so a refused write is reported to the caller and never
  // logged as a change.
  if (!settings.Set(kUse24HourKey, use24))
    return Failure("failed");
  if (log)
    log(use24 ? "[Terminal] clock: 24-hour" : "[Terminal] clock: 12-hour", std::nullopt);
  return Json{{"ok", true}};
}

void ServeClock(TerminalSettings& terminal, std::shared_ptr<Platform::Settings> settings,
                LogFn log) {
  terminal.Serve("set24Hour", [settings, log](const Json& args, TerminalSettings::Reply reply) {
    // Missing arguments become null, which Set24Hour rejects as "invalid" because it is not a
    // Boolean.
    Json first = args.is_array() && !args.empty() ? args[0] : Json();
    reply(Set24Hour(*settings, first, log));
  });
}

} // namespace Quorvane::Kiosk
