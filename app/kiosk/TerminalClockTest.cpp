/*
 * Checks the clock settings from the plain functions up to the real system facts. Labels, sorting,
 * the 24-hour rule and tzdata parsing are tested on fixed inputs, and ClockState runs on a fake
 * ClockFacts, so its reply can be compared whole. Set24Hour is tried on a store in memory, on one
 * that refuses writes, and on the desktop's clock format where the environment allows it. The last
 * test uses ICU and the installed zone file and so depends on the machine.
 */
#include "app/kiosk/TerminalClock.h"

#include "app/kiosk/DesktopClockFormat.h"
#include "app/kiosk/TerminalSettings.h"
#include "platform/testing/GivenBus.h"

#include <gio/gio.h>

#include <gtest/gtest.h>

#include <map>

namespace Quorvane::Kiosk {
namespace {

using nlohmann::json;

// Answers from plain maps that each test fills. An id missing from `offsets` behaves like one no
// zone can be made from, and one missing from `names` has no generic name.
struct FakeClockFacts final : ClockFacts {
  std::string zone = "Europe/Berlin";
  std::map<std::string, int> offsets;
  std::map<std::string, std::string> names;
  std::vector<std::string> ids; // listed ids (some may have no offset: no zone made)
  std::optional<std::string> pattern;

  std::string CurrentZone() override { return zone; }
  std::vector<std::string> ZoneIds() override { return ids; }
  std::optional<int> OffsetMinutes(const std::string& id,
                                   std::chrono::system_clock::time_point) override {
    auto it = offsets.find(id);
    return it == offsets.end() ? std::nullopt : std::optional<int>(it->second);
  }
  std::optional<std::string> GenericName(const std::string& id) override {
    auto it = names.find(id);
    return it == names.end() ? std::nullopt : std::optional<std::string>(it->second);
  }
  std::optional<std::string> HourPattern() override { return pattern; }
};

// The sign shown comes from the offset alone, so "Etc/GMT+12" at -720 is labelled UTC-12:00. The
// final check uses the lowest int: its magnitude of 2147483648 minutes is 35791394 hours and 8
// minutes, and rfind at position 0 tests that the label starts with the expected text.
TEST(TerminalClock, ZoneLabels) {
  struct Case {
    std::string id;
    int offset;
    std::optional<std::string> generic;
    std::string label;
  } cases[] = {
      {"America/Argentina/Buenos_Aires", -180, "Argentina Standard Time",
       "(UTC-03:00) Buenos Aires, Argentina Standard Time"},
      {"Asia/Kolkata", 330, "India Standard Time", "(UTC+05:30) Kolkata, India Standard Time"},
      {"UTC", 0, "Coordinated Universal Time", "(UTC+00:00) UTC, Coordinated Universal Time"},
      {"UTC", 0, "UTC", "(UTC+00:00) UTC"}, // a name equal to the city shows once
      {"America/St_Johns", -210, std::nullopt, "(UTC-03:30) St Johns"},
      {"Etc/GMT+12", -720, "", "(UTC-12:00) GMT+12"},
      {"Pacific/Kiritimati", 840, std::nullopt, "(UTC+14:00) Kiritimati"},
      {"America/Noronha", -1, std::nullopt, "(UTC-00:01) Noronha"}, // negative under an hour
      {"//", 0, std::nullopt, "(UTC+00:00) //"},                    // nothing but slashes
      {"Europe//Paris/", 60, std::nullopt, "(UTC+01:00) Paris"},    // empty components ignored
  };
  for (const Case& c : cases)
    EXPECT_EQ(ZoneLabel(c.id, c.offset, c.generic), c.label) << c.id << " " << c.offset;
  // The extreme int offset neither overflows nor truncates.
  EXPECT_EQ(ZoneLabel("X", INT32_MIN, std::nullopt).rfind("(UTC-35791394:08) X", 0), 0u);
}

TEST(TerminalClock, SortsByOffsetThenId) {
  // Paris stands before Berlin here and after it in the result, so the tie at 60 is settled by id
  // and not by input order.
  std::vector<ZoneEntry> zones{{"Europe/Paris", 60},
                               {"America/Argentina/Buenos_Aires", -180},
                               {"Europe/Berlin", 60},
                               {"America/St_Johns", -210},
                               {"UTC", 0}};
  SortZones(zones);
  EXPECT_EQ(zones, (std::vector<ZoneEntry>{{"America/St_Johns", -210},
                                           {"America/Argentina/Buenos_Aires", -180},
                                           {"UTC", 0},
                                           {"Europe/Berlin", 60},
                                           {"Europe/Paris", 60}}));
}

TEST(TerminalClock, TwentyFourHourRule) {
  // H and k count hours over the whole day, h and K over half of it, so "K a" is 12-hour. A stored
  // Boolean beats the pattern in both directions, while a stored string or number is ignored.
  struct Case {
    std::optional<json> stored;
    std::optional<std::string> pattern;
    bool use24;
  } cases[] = {
      {std::nullopt, "HH", true},
      {std::nullopt, "h a", false},
      {std::nullopt, "kk", true},
      {std::nullopt, "K a", false},
      {std::nullopt, std::nullopt, false},
      {std::nullopt, "h 'Hr' a", false}, // quoted literal
      {json(true), "h a", true},
      {json(false), "HH", false},
      {json("yes"), "h a", false},
      {json(1), "HH", true}, // non-Booleans: the locale decides
  };
  for (const Case& c : cases)
    EXPECT_EQ(Uses24Hour(c.stored, c.pattern), c.use24)
        << (c.stored ? c.stored->dump() : "-") << " " << c.pattern.value_or("-");
}

TEST(TerminalClock, ClockStateListsSortedZonesAndSkipsUnmadeOnes) {
  FakeClockFacts facts;
  // The ids are out of order, and "Nowhere/Made" gets no offset below, so the reply must hold
  // three zones and not four.
  facts.ids = {"Europe/Paris", "Europe/Berlin", "Nowhere/Made", "America/St_Johns"};
  facts.offsets = {{"Europe/Paris", 60}, {"Europe/Berlin", 60}, {"America/St_Johns", -210}};
  // Only Berlin has a generic name, which shows both label forms in one reply.
  facts.names = {{"Europe/Berlin", "Central European Time"}};
  facts.pattern = "HH";
  Platform::MemorySettings settings;
  json state = ClockState(facts, settings, nullptr, std::chrono::system_clock::now());
  EXPECT_EQ(
      state,
      (json{
          {"ok", true},
          {"timeZone", "Europe/Berlin"},
          {"utcOffsetMinutes", 60},
          {"use24Hour", true},
          {"lastSync", nullptr},
          {"timeZones",
           {{{"id", "America/St_Johns"}, {"name", "(UTC-03:30) St Johns"}, {"offsetMinutes", -210}},
            {{"id", "Europe/Berlin"},
             {"name", "(UTC+01:00) Berlin, Central European Time"},
             {"offsetMinutes", 60}},
            {{"id", "Europe/Paris"}, {"name", "(UTC+01:00) Paris"}, {"offsetMinutes", 60}}}}}));

  // The pattern is still "HH", so a false result can only come from the stored choice.
  settings.Set(kUse24HourKey, false);
  json lastSync{{"at", "2026-01-01T00:00:00Z"}, {"server", "ntp"}};
  state = ClockState(facts, settings, lastSync, std::chrono::system_clock::now());
  EXPECT_FALSE(state["use24Hour"]);
  EXPECT_EQ(state["lastSync"], lastSync); // passed through unchanged
}

// A store that refuses every write.
struct RefusingSettings final : Platform::Settings {
  std::optional<json> Get(const std::string&) const override { return std::nullopt; }
  bool Set(const std::string&, json) override { return false; }
  bool Remove(const std::string&) override { return false; }
};

TEST(TerminalClock, Set24Hour) {
  Platform::MemorySettings settings;
  std::vector<std::string> lines;
  // Also checks that the line is logged without a level.
  LogFn log = [&](std::string_view line, std::optional<CSLevel> level) {
    EXPECT_FALSE(level);
    lines.emplace_back(line);
  };
  // Nothing is converted: the text "true" and the number 1 are refused like null. The check after
  // the loop shows that none of them reached the store.
  for (const json& bad : {json(), json("true"), json(1), json::array(), json::object()})
    EXPECT_EQ(Set24Hour(settings, bad, log), (json{{"ok", false}, {"error", "invalid"}}))
        << bad.dump();
  EXPECT_FALSE(settings.Get(kUse24HourKey));

  EXPECT_EQ(Set24Hour(settings, false, log), (json{{"ok", true}}));
  EXPECT_EQ(settings.Get(kUse24HourKey), json(false)); // written, not removed
  EXPECT_EQ(Set24Hour(settings, true, log), (json{{"ok", true}}));
  EXPECT_EQ(settings.Get(kUse24HourKey), json(true));
  // Two lines for the two successful writes, so the five refused values logged nothing.
  EXPECT_EQ(lines,
            (std::vector<std::string>{"[Terminal] clock: 12-hour", "[Terminal] clock: 24-hour"}));

  // A valid choice that cannot be stored gives "failed" and not "invalid", and no line may claim a
  // change that did not happen.
  RefusingSettings refusing;
  lines.clear();
  EXPECT_EQ(Set24Hour(refusing, true, log), (json{{"ok", false}, {"error", "failed"}}));
  EXPECT_TRUE(lines.empty());
}

// The choice lands in the desktop's clock format, which the session's clocks follow, and the
// "time" reply reads it back from there.
TEST(TerminalClock, TwentyFourHourChoiceIsTheDesktopsClockFormat) {
  // Must come before any use of the schema, because GSettings aborts the whole process when a
  // schema is not installed.
  if (!DesktopClockFormat::Available())
    GTEST_SKIP() << "org.gnome.desktop.interface is not installed";
  if (std::string(g_getenv("GSETTINGS_BACKEND") ? g_getenv("GSETTINGS_BACKEND") : "") != "memory")
    GTEST_SKIP() << "writes the user's settings unless GSETTINGS_BACKEND=memory";
  Platform::MemorySettings rest;
  DesktopClockFormat store(rest, kUse24HourKey);
  // Starts from an unset key, so that a value left by an earlier test in the same process cannot
  // decide the result.
  ASSERT_TRUE(store.Remove(kUse24HourKey));
  EXPECT_FALSE(store.Get(kUse24HourKey)); // never chosen: the locale decides
  // Reads the key with a GSettings object of its own, so the check does not rely on the store
  // under test. The string belongs to the caller and is copied before it is freed.
  auto desktop = [] {
    GSettings* settings = g_settings_new("org.gnome.desktop.interface");
    gchar* value = g_settings_get_string(settings, "clock-format");
    std::string text = value;
    g_free(value);
    g_object_unref(settings);
    return text;
  };
  FakeClockFacts facts;
  facts.pattern = "HH"; // a 24-hour locale: only the stored choice can make it 12-hour
  LogFn log = [](std::string_view, std::optional<CSLevel>) {};
  // The 12-hour round is the telling one, because the locale pattern alone would give 24-hour.
  for (bool use24 : {false, true}) {
    EXPECT_EQ(Set24Hour(store, use24, log), (json{{"ok", true}}));
    EXPECT_EQ(desktop(), use24 ? "24h" : "12h");
    EXPECT_EQ(ClockState(facts, store, nullptr, std::chrono::system_clock::now())["use24Hour"],
              use24);
  }
  // The 24-hour choice must live only in the desktop's setting; a copy in the app's settings could
  // come to disagree with it.
  EXPECT_FALSE(rest.Get(kUse24HourKey));
  EXPECT_TRUE(store.Set("quorvane.other", 1)); // other keys stay in the app's settings
  EXPECT_EQ(rest.Get("quorvane.other"), json(1));
  store.Remove(kUse24HourKey);
}

TEST(TerminalClock, ReadsTzdataNamesAndLinks) {
  // Besides zones and links the text has a comment, a rule and a continuation line, none of which
  // names a zone. The last link repeats a zone's name, which must appear once, and the bare "Z"
  // has no name to add.
  const std::string text = "# version 2024a\n"
                           "R E 1981 ma - Mar lasu 1u 1 S\n"
                           "Z Europe/Berlin 0:53:28 - LMT 1893 Ap\n"
                           "1 c CE%sT 1945 May 24 2\n"
                           "Z Etc/UTC 0 - UTC\n"
                           "L Etc/UTC UTC\n"
                           "L Europe/Berlin Europe/Berlin\n"
                           "Z\n";
  EXPECT_EQ(ReadTzdataZoneIds(text), (std::vector<std::string>{"Etc/UTC", "Europe/Berlin", "UTC"}));
}

// The system's facts through ICU (offsets at a fixed instant: 15 January 2026, no summer time
// north of the equator).
TEST(TerminalClock, SystemFactsThroughIcu) {
  // The zone in force is not asked for in this test, so a bus that cannot be reached is enough.
  SystemClockFacts facts(Platform::Testing::UnreachableBus());
  auto january = std::chrono::system_clock::time_point(std::chrono::seconds(1768435200));
  // 181 days after 15 January is 15 July, when Berlin's 60 minutes become 120.
  auto july = january + std::chrono::hours(24 * 181);
  EXPECT_EQ(facts.OffsetMinutes("America/Argentina/Buenos_Aires", january), -180);
  EXPECT_EQ(facts.OffsetMinutes("Asia/Kolkata", january), 330);
  EXPECT_EQ(facts.OffsetMinutes("America/St_Johns", january), -210);
  EXPECT_EQ(facts.OffsetMinutes("Europe/Berlin", january), 60);
  EXPECT_EQ(facts.OffsetMinutes("Europe/Berlin", july), 120); // summer time in force
  // An unknown id gives no offset at all; 0 would make it look like UTC.
  EXPECT_FALSE(facts.OffsetMinutes("Nowhere/Atlantis", january));
  std::optional<std::string> name = facts.GenericName("Europe/Berlin");
  ASSERT_TRUE(name);
  // The generic name carries neither "Standard" nor "Summer", so a label stays right all year.
  EXPECT_EQ(*name, "Central European Time");
  // Read from the default tzdata path, so the file must be installed where this test runs.
  std::vector<std::string> ids = facts.ZoneIds();
  EXPECT_NE(std::find(ids.begin(), ids.end(), "Europe/Paris"), ids.end());
  EXPECT_NE(std::find(ids.begin(), ids.end(), "UTC"), ids.end());
}

} // namespace
} // namespace Quorvane::Kiosk
