// The "displays" report's rules on scripted display snapshots: ids from page arguments, mode
// order and duplicates, native size and recommended scale, orientation, numbers and topology.
#include "app/kiosk/TerminalDisplays.h"

#include <gtest/gtest.h>

using namespace Quorvane::Kiosk;
using nlohmann::json;

namespace {

// Point height follows the mode's aspect ratio: 3840 x 2160 with pw 1920 gives 2160 * 1920 / 3840
// = 1080. The product comes first because the arithmetic is integer. With pw 0 both point sizes
// stay 0, which stands for the pixel size.
DisplayModeInfo Mode(int w, int h, double hz, int pw = 0, bool preferred = false) {
  DisplayModeInfo m;
  m.width = w;
  m.height = h;
  m.refresh = hz;
  m.pointWidth = pw;
  m.pointHeight = pw ? h * pw / w : 0;
  m.preferred = preferred;
  return m;
}

// The current mode and the only listed mode are the same preferred one. A test that replaces
// `modes` leaves `current` as it is and has to change it separately.
DisplayInfo Screen(uint32_t id, int x = 0) {
  DisplayInfo d;
  d.id = id;
  d.name = "Out" + std::to_string(id);
  d.x = x;
  d.width = 1920;
  d.height = 1080;
  d.current = Mode(1920, 1080, 60, 0, true);
  d.modes = {Mode(1920, 1080, 60, 0, true)};
  return d;
}

// Strings and numbers follow different rules. A string must be whole digits, while a number drops
// its fraction toward zero, so 42.9 gives 42 and -0.5 gives 0. Values such as 1e300 have to be
// refused before the cast, because converting a double outside the range of uint32_t is undefined
// behaviour.
TEST(TerminalDisplaysTest, IdsFromPageArgumentsAreRangeCheckedBeforeConversion) {
  struct Case {
    // JSON text: rows with inner quotes parse to a string argument, bare ones to a number or
    // another JSON type.
    const char* json;
    std::optional<uint32_t> id;
  } cases[] = {
      {R"("42")", 42u},
      {R"("+42")", 42u},
      {R"("-0")", 0u},
      {R"("4294967295")", 4294967295u},
      {R"("4294967296")", std::nullopt},
      {R"("99999999999999999999999")", std::nullopt},
      {R"("")", std::nullopt},
      {R"("4 2")", std::nullopt},
      {R"("0x10")", std::nullopt},
      {R"("-1")", std::nullopt},
      {"42", 42u},
      {"42.9", 42u},
      {"-0.5", 0u},
      {"-1", std::nullopt},
      {"4294967295", 4294967295u},
      {"4294967296", std::nullopt},
      {"1e300", std::nullopt},
      {"-1e300", std::nullopt},
      {"18446744073709551615", std::nullopt},
      {"null", std::nullopt},
      {"true", std::nullopt},
      {"[1]", std::nullopt},
  };
  for (const Case& c : cases)
    EXPECT_EQ(DisplayIdFrom(json::parse(c.json)), c.id) << c.json;
}

TEST(TerminalDisplaysTest, ModesAreListedOnceLargestFirstThenScaleThenRefresh) {
  DisplayInfo d = Screen(7);
  // Seven modes go in and six come out: 60 and 60.001 both show as 60.0 and merge. The 3840 x 2160
  // mode with 1920 points is listed as 1920 x 1080 at scale 200, so it goes ahead of the scale 100
  // modes of that size even though its refresh is only 30.
  d.modes = {Mode(1920, 1080, 60),     Mode(1920, 1080, 60.001),   Mode(1920, 1080, 120),
             Mode(2560, 1440, 59.94),  Mode(3840, 2160, 30, 1920), Mode(1920, 1080, 29.97002997),
             Mode(1920, 1080, 60, 960)};
  json reply = DisplaysReply({d}, std::nullopt);
  json expected = json::parse(R"([
    {"width":2560,"height":1440,"refresh":59.94,"scale":100},
    {"width":1920,"height":1080,"refresh":30.0,"scale":200},
    {"width":1920,"height":1080,"refresh":120.0,"scale":100},
    {"width":1920,"height":1080,"refresh":60.0,"scale":100},
    {"width":1920,"height":1080,"refresh":29.97,"scale":100},
    {"width":960,"height":540,"refresh":60.0,"scale":200}])");
  // The whole array is compared, so a wrong order, a surviving duplicate or an extra key in a mode
  // record fails here.
  EXPECT_EQ(reply["displays"][0]["modes"], expected);
  EXPECT_TRUE(ModeOrder(json{{"width", 2}, {"height", 2}}, json{{"width", 1}, {"height", 3}}));
  // Equal records must not sort before each other, since std::sort needs a strict ordering. The
  // empty objects also show that absent keys are accepted.
  EXPECT_FALSE(ModeOrder(json::object(), json::object()));
}

// The native size is expected in points at the recommended scale: 2880 x 1800 at 200 becomes 1440
// x 900. Rows with a width of 0 mm have no density to go by and expect 100. The last row's quarter
// turn swaps width and height.
TEST(TerminalDisplaysTest, NativeSizeAndRecommendedScaleFollowThePanel) {
  struct Case {
    std::vector<DisplayModeInfo> modes;
    double widthMm;
    double rotation;
    int scale;
    json native;
  } cases[] = {
      // 2880 px on 286 mm is about 256 ppi.
      {{Mode(2880, 1800, 60), Mode(1440, 900, 60)},
       286,
       0,
       200,
       {{"width", 1440}, {"height", 900}}},
      // 1920 px on 330 mm is about 148 ppi.
      {{Mode(1920, 1080, 60)}, 330, 0, 100, {{"width", 1920}, {"height", 1080}}},
      // The preferred mode is the native one even when a larger mode is offered.
      {{Mode(3840, 2160, 30), Mode(1920, 1080, 60, 0, true)},
       0,
       0,
       100,
       {{"width", 1920}, {"height", 1080}}},
      {{Mode(1920, 1080, 60)}, 0, -90, 100, {{"width", 1080}, {"height", 1920}}},
  };
  for (const Case& c : cases) {
    DisplayInfo d = Screen(1);
    d.modes = c.modes;
    d.widthMm = c.widthMm;
    d.rotation = c.rotation;
    json record = DisplaysReply({d}, std::nullopt)["displays"][0];
    EXPECT_EQ(record["recommendedScale"], c.scale);
    EXPECT_EQ(record["native"], c.native);
  }
  // A turn of -90 degrees is reported as 270. The snapshot's bounds stay 1920 x 1080, yet the
  // record must be taller than wide and its modes must be swapped too.
  DisplayInfo turned = Screen(1);
  turned.rotation = -90;
  json record = DisplaysReply({turned}, std::nullopt)["displays"][0];
  EXPECT_EQ(record["orientation"], 270);
  EXPECT_EQ(record["orientations"], json::array({270}));
  EXPECT_LT(record["width"].get<int>(), record["height"].get<int>());
  EXPECT_EQ(record["modes"][0]["width"], 1080);
  // Angles are rounded and folded into one turn: 450.4 - 360 = 90.4 gives 90, and -0.4 gives 0
  // rather than 360.
  EXPECT_EQ(OrientationOf(450.4), 90);
  EXPECT_EQ(OrientationOf(-0.4), 0);
}

// Numbers follow ascending ids, not the list order, so ids 5, 3, 9 are numbered 2, 1, 3.
TEST(TerminalDisplaysTest, NamesNumbersAndTheUnknownRefresh) {
  DisplayInfo a = Screen(5), b = Screen(3, 1920), c = Screen(9, 3840);
  b.name.clear();
  c.name.clear();
  c.builtin = true;
  a.current = Mode(1920, 1080, 0);
  json reply = DisplaysReply({a, b, c}, std::nullopt);
  EXPECT_EQ(reply["topology"], "extend");
  std::vector<int> numbers;
  for (const json& d : reply["displays"])
    numbers.push_back(d["number"]);
  EXPECT_EQ(numbers, (std::vector<int>{2, 1, 3}));
  // The fallback name matches the display's place in the list: this one is second, while its
  // number is 1.
  EXPECT_EQ(reply["displays"][1]["name"], "Display 2");
  EXPECT_EQ(reply["displays"][2]["name"], "Built-in Display");
  EXPECT_EQ(reply["displays"][2]["connection"], "internal");
  EXPECT_EQ(reply["displays"][0]["refresh"], 60) << "the server gives no rate: 60";
  EXPECT_EQ(reply["displays"][0]["scales"], json::array());
  EXPECT_EQ(reply["displays"][0]["hdr"], json::parse(R"({"supported":false,"enabled":false})"));
  // Pins the number of keys in a display record, so adding or removing a field means changing this
  // count.
  EXPECT_EQ(reply["displays"][0].size(), 19u);
}

// A chosen display counts only when the displays are mirrored and the choice is the master.
// Choosing the mirror (2) or an unknown id (7) still reports "duplicate", and separate displays
// stay "extend" whatever was chosen. With "only:1" the mirror is reported as inactive.
TEST(TerminalDisplaysTest, TopologyTable) {
  struct Case {
    int count;
    uint32_t mirrorOf2; // what display 2 mirrors
    std::optional<uint32_t> onlyOn;
    const char* topology;
    std::vector<bool> active;
  } cases[] = {
      {0, 0, std::nullopt, "single", {}},    {1, 0, std::nullopt, "single", {true}},
      {2, 0, 1u, "extend", {true, true}},    {2, 1, std::nullopt, "duplicate", {true, true}},
      {2, 1, 1u, "only:1", {true, false}},   {2, 1, 2u, "duplicate", {true, true}},
      {2, 1, 7u, "duplicate", {true, true}},
  };
  for (const Case& c : cases) {
    std::vector<DisplayInfo> displays;
    // Ids start at 1 because 0 in `mirrors` means that nothing is mirrored.
    for (int i = 1; i <= c.count; ++i)
      displays.push_back(Screen(static_cast<uint32_t>(i)));
    if (c.count == 2)
      displays[1].mirrors = c.mirrorOf2;
    json reply = DisplaysReply(displays, c.onlyOn);
    EXPECT_EQ(reply["topology"], c.topology);
    std::vector<bool> active;
    for (const json& d : reply["displays"])
      active.push_back(d["active"]);
    EXPECT_EQ(active, c.active) << c.topology;
  }
}

} // namespace
