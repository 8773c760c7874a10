// "identify" on fake screens, displays and labels: which numbers each screen shows, the log line,
// and the 4 s the labels stay (restarted by a second call) on a fake clock.
#include "app/kiosk/TerminalIdentify.h"

#include "app/kiosk/TerminalSettings.h"
#include "app/kiosk/TerminalSettingsTestEnvironment.h"

#include "app/kiosk/testing/FakeLabelPanels.h"
#include "platform/core/Clock.h"
#include "platform/core/testing/FakeClock.h"
#include "platform/core/testing/ManualExecutor.h"
#include "platform/screen/testing/FakeScreenProvider.h"

#include <gtest/gtest.h>

using namespace Quorvane;
using namespace Quorvane::Kiosk;
using namespace std::chrono_literals;

namespace {

// Hands out a copy of `displays` at each call, so a test can change the list between two calls.
struct FakeDisplaySource final : DisplaySource {
  std::vector<DisplayInfo> displays;
  std::vector<DisplayInfo> OnlineDisplays() override { return displays; }
};

// Ids such as 65, 70 and 80 are kept unlike the numbers 1, 2 and 3, so a label showing an id by
// mistake would fail.
DisplayInfo Display(uint32_t id, std::string name, int x, int y, uint32_t mirrors = 0) {
  DisplayInfo d;
  d.id = id;
  d.name = std::move(name);
  d.x = x, d.y = y, d.width = 1920, d.height = 1080;
  d.mirrors = mirrors;
  return d;
}

// The place is given in logical pixels and only the size is divided by the scale. ScreenAt(960, 0,
// {}, 2) is 960 x 540 logical pixels, which covers the display at 1920, 0 with 1920 x 1080.
Platform::Screen ScreenAt(double x, double y, std::string name = {}, double scale = 1) {
  Platform::Screen s;
  s.frame = {x, y, 1920 / scale, 1080 / scale};
  s.workArea = s.frame;
  s.scale = scale;
  s.name = std::move(name);
  return s;
}

// `identify` holds pointers to the fakes and its log writes to `lines`, so it is declared last: it
// is built after them and destroyed before them.
struct TerminalIdentifyTest : ::testing::Test {
  Platform::FakeClock clock;
  Platform::ManualExecutor main{clock};
  Platform::FakeScreenProvider screens;
  FakeDisplaySource displays;
  FakeLabelPanels panels;
  std::vector<std::string> lines;
  TerminalIdentify identify{{&screens, &displays, &panels, &main,
                             [this](std::string_view line, std::optional<CSLevel> level) {
                               // The marker makes a line logged with a level differ from the
                               // expected text, so the tests also pin that no level is passed.
                               lines.push_back(std::string(line) + (level ? " <level>" : ""));
                             }}};

  std::vector<std::string> Texts() const {
    std::vector<std::string> texts;
    for (const auto& shown : panels.Showing())
      texts.push_back(shown.text);
    return texts;
  }
};

} // namespace

TEST(IdentifyLabelTest, NumbersOfTheScreensDisplayAndItsMirrors) {
  // Ids out of order: the numbers follow the ids, not the server's order.
  const std::vector<DisplayInfo> separate = {Display(70, "DP-2", 1920, 0),
                                             Display(65, "DP-1", 0, 0)};
  // DP-2 lies at the same place but mirrors nothing, so its number 2 has to stay out of "1 · 3".
  const std::vector<DisplayInfo> mirrored = {Display(65, "DP-1", 0, 0), Display(70, "DP-2", 0, 0),
                                             Display(80, "HDMI-1", 0, 0, 65)};
  struct Case {
    const char* what;
    Platform::Screen screen;
    // A reference, so the two lists above must outlive the table. The temporary list of the `{}`
    // row lives as long as the table itself.
    const std::vector<DisplayInfo>& displays;
    std::string label;
  } cases[] = {
      {"by name", ScreenAt(0, 0, "DP-2"), separate, "2"},
      {"by place", ScreenAt(0, 0), separate, "1"},
      {"by place, scaled screen", ScreenAt(960, 0, {}, 2), separate, "2"},
      {"a name wins over the place", ScreenAt(1920, 0, "DP-1"), separate, "1"},
      {"an unknown name falls back to the place", ScreenAt(1920, 0, "VGA-9"), separate, "2"},
      {"nothing there", ScreenAt(5000, 0), separate, ""},
      {"the master of a mirror set", ScreenAt(0, 0, "DP-1"), mirrored, "1 \u00b7 3"},
      {"the mirror names its master's set", ScreenAt(0, 0, "HDMI-1"), mirrored, "1 \u00b7 3"},
      {"by place the master wins over its mirror", ScreenAt(0, 0), mirrored, "1 \u00b7 3"},
      {"no displays", ScreenAt(0, 0), {}, ""},
  };
  for (const Case& c : cases)
    EXPECT_EQ(IdentifyLabel(c.screen, c.displays), c.label) << c.what;
}

TEST_F(TerminalIdentifyTest, TwoSeparateDisplaysShowOneAndTwoForFourSeconds) {
  displays.displays = {Display(65, "DP-1", 0, 0), Display(70, "DP-2", 1920, 0)};
  screens.screens = {ScreenAt(0, 0, "DP-1"), ScreenAt(1920, 0, "DP-2")};
  identify.Identify();
  EXPECT_EQ(Texts(), (std::vector<std::string>{"1", "2"}));
  // The panel is given the screen's own frame, so the second label appears on the second screen.
  EXPECT_EQ(panels.Showing()[1].screen, (Platform::Rect{1920, 0, 1920, 1080}));
  EXPECT_EQ(lines, std::vector<std::string>{"[Terminal] identify on 2 screen(s)"});
  // One millisecond short of the 4 seconds both labels are still up; the next step reaches the
  // limit exactly.
  main.Advance(3999ms);
  EXPECT_EQ(identify.Showing(), 2u);
  main.Advance(1ms);
  EXPECT_TRUE(panels.Showing().empty());
  EXPECT_EQ(identify.Showing(), 0u);
}

TEST_F(TerminalIdentifyTest, AMirrorSetIsOneLabelWithBothNumbers) {
  displays.displays = {Display(65, "DP-1", 0, 0), Display(70, "DP-2", 1920, 0),
                       Display(80, "HDMI-1", 0, 0, 65)};
  // Both outputs of the set come as screens at one place; the set is labelled once.
  screens.screens = {ScreenAt(0, 0, "DP-1"), ScreenAt(0, 0, "HDMI-1"), ScreenAt(1920, 0, "DP-2")};
  // The first two screens both resolve to id 65, so three screens give two labels, and the log
  // counts labels rather than screens.
  identify.Identify();
  EXPECT_EQ(Texts(), (std::vector<std::string>{"1 \u00b7 3", "2"}));
  EXPECT_EQ(lines, std::vector<std::string>{"[Terminal] identify on 2 screen(s)"});
}

TEST_F(TerminalIdentifyTest, AScreenWithoutADisplayGetsNoLabelAndIsNotCounted) {
  displays.displays = {Display(65, "DP-1", 0, 0)};
  // The second screen matches neither by name nor by place, since the only display lies at 0, 0.
  screens.screens = {ScreenAt(0, 0, "DP-1"), ScreenAt(1920, 0, "Virtual-9")};
  identify.Identify();
  EXPECT_EQ(Texts(), std::vector<std::string>{"1"});
  EXPECT_EQ(lines, std::vector<std::string>{"[Terminal] identify on 1 screen(s)"});

  // With no display left, the next call must still remove the label of the previous one and log a
  // count of 0.
  displays.displays.clear();
  identify.Identify();
  EXPECT_TRUE(panels.Showing().empty());
  EXPECT_EQ(lines.back(), "[Terminal] identify on 0 screen(s)");
}

TEST_F(TerminalIdentifyTest, ASecondIdentifyReplacesTheLabelsAndRestartsTheFourSeconds) {
  displays.displays = {Display(65, "DP-1", 0, 0), Display(70, "DP-2", 1920, 0)};
  screens.screens = {ScreenAt(0, 0, "DP-1"), ScreenAt(1920, 0, "DP-2")};
  identify.Identify();
  // The sum of both ids stands for the first pair of labels; it lets the test tell new labels with
  // the same text from the old ones.
  const uint64_t firstIds = panels.Showing()[0].id + panels.Showing()[1].id;
  main.Advance(900ms);
  identify.Identify();
  // The first labels went at once; only the new pair shows.
  ASSERT_EQ(panels.Showing().size(), 2u);
  EXPECT_NE(panels.Showing()[0].id + panels.Showing()[1].id, firstIds);
  // 900 + 3100 = 4000 ms since the first call, but only 3100 ms since the second, whose labels
  // must still show.
  main.Advance(3100ms); // the first call's 4 s are over
  EXPECT_EQ(panels.Showing().size(), 2u);
  // Now 4000 ms have passed since the second call.
  main.Advance(900ms);
  EXPECT_TRUE(panels.Showing().empty());
  // No timer may be left over from either call.
  EXPECT_EQ(main.TimerCount(), 0u);
}

TEST_F(TerminalIdentifyTest, GoingAwayHidesTheLabels) {
  displays.displays = {Display(65, "DP-1", 0, 0)};
  screens.screens = {ScreenAt(0, 0)};
  {
    // Built without a log, so this also runs the path that skips logging.
    TerminalIdentify shortLived{{&screens, &displays, &panels, &main, {}}};
    shortLived.Identify();
    EXPECT_EQ(panels.Showing().size(), 1u);
  }
  EXPECT_TRUE(panels.Showing().empty());
  // The pending timer has to go with its owner, because its callback would otherwise run on a
  // destroyed object.
  EXPECT_EQ(main.TimerCount(), 0u);
}

TEST_F(TerminalIdentifyTest, ServedAsTheIdentifyOperationBehindTheUnlock) {
  struct OneUnlock : HelperChannel {
    // Answers at once and says yes to whatever is sent, so the password used below does not
    // matter.
    void Send(Json, double, Done done) override { done(Json{{"ok", true}, {"unlockToken", "t"}}); }
  } helper;
  auto settings = std::make_shared<TerminalSettings>(
      Quorvane::Kiosk::TerminalSettingsTestEnvironment(clock, helper));
  auto served = std::make_shared<TerminalIdentify>(
      TerminalIdentify::Environment{&screens, &displays, &panels, &main, {}});
  ServeIdentify(*settings, served);
  displays.displays = {Display(65, "DP-1", 0, 0)};
  screens.screens = {ScreenAt(0, 0, "DP-1")};
  Json result;
  // An absent reply is stored as a null JSON value, which cannot pass for an earlier answer.
  auto keep = [&](std::optional<Json> reply) { result = reply.value_or(Json()); };
  // Before the unlock the request is refused and the handler must not run, so no label may appear.
  settings->Handle("identify", Json::array(), keep);
  EXPECT_EQ(result["error"], "not_unlocked");
  EXPECT_TRUE(panels.Showing().empty());
  settings->Handle("unlock", Json::array({"pw"}), keep);
  settings->Handle("identify", Json::array(), keep);
  EXPECT_EQ(result, (Json{{"ok", true}}));
  EXPECT_EQ(Texts(), std::vector<std::string>{"1"});
}
