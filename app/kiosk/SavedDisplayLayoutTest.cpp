// The display arrangement kept in the settings: written by every completed change, applied again
// at the next start on a server whose ids differ, whole or not at all.
#include "app/kiosk/SavedDisplayLayout.h"

#include "platform/core/Clock.h"
#include "platform/core/testing/FakeClock.h"
#include "platform/core/testing/ManualExecutor.h"

#include <gtest/gtest.h>

#include <utility>

using namespace Quorvane;
using namespace Quorvane::Kiosk;
using namespace std::chrono_literals;
using nlohmann::json;

namespace {

// The modes each fake output offers. A stored size matches one of these or none, so 1280x768
// further down has nothing to match.
const DisplayModeInfo kFullHd{1920, 1080, 0, 0, 60, true, false};
const DisplayModeInfo kHd{1280, 720, 0, 0, 60, false, false};

// Named outputs side by side; `firstId` sets the ids, which change from one server run to the next.
struct NamedDisplays final : DisplayConfigurator {
  // The state of the pretend server. Apply edits it in place, so the next OnlineDisplays shows
  // what was changed.
  std::vector<DisplayInfo> displays;
  // Configurations that were carried out, including one refused after being made. Those turned
  // away by refuseWith are not recorded.
  std::vector<DisplayConfiguration> applied;
  // Stays in force until a test clears it. Apply then returns before touching the displays, so an
  // attempt to put the old arrangement back is refused too.
  int refuseWith = 0;
  int refuseAfterApplying = 0; // the next configuration is made, then refused with this code

  // Lays the outputs out left to right at 1920 pixels each and numbers them in list order: three
  // names from 100 get ids 100, 101, 102 and x 0, 1920, 3840.
  NamedDisplays(std::vector<std::string> names, uint32_t firstId) {
    int x = 0;
    for (const std::string& name : names) {
      DisplayInfo d;
      d.id = firstId++;
      d.name = name;
      d.x = x, d.y = 0, d.width = 1920, d.height = 1080;
      d.current = kFullHd;
      d.modes = {kFullHd, kHd};
      displays.push_back(d);
      x += 1920;
    }
  }
  std::vector<DisplayInfo> OnlineDisplays() override { return displays; }
  uint32_t MainDisplay() override { return displays.front().id; }
  // Takes mirrors, modes and origins from three separate maps by id. An output missing from a map
  // keeps what it had, so a test can tell a partial configuration from a complete one.
  Result Apply(const DisplayConfiguration& configuration) override {
    if (refuseWith)
      return {true, refuseWith};
    applied.push_back(configuration);
    for (DisplayInfo& d : displays) {
      if (auto it = configuration.mirrors.find(d.id); it != configuration.mirrors.end())
        d.mirrors = it->second;
      // The size follows the mode, as later layout reads width and height and not only the current
      // mode.
      if (auto it = configuration.modes.find(d.id); it != configuration.modes.end()) {
        d.current = it->second;
        d.width = it->second.width, d.height = it->second.height;
      }
      if (auto it = configuration.origins.find(d.id); it != configuration.origins.end())
        d.x = int(it->second.x), d.y = int(it->second.y);
    }
    // This needs its own pass after the first loop: a master may stand later in the list than its
    // mirror, and its new mode and origin must be in place before they are copied. A mirrors value
    // of 0 matches no output here, as the tests number from 1 up.
    for (DisplayInfo& d : displays) // a mirror shows its master's place and size
      for (const DisplayInfo& m : displays)
        if (d.mirrors == m.id)
          d.x = m.x, d.y = m.y, d.width = m.width, d.height = m.height, d.current = m.current;
    // The code is handed out once and reset to 0, so the very next Apply, the one that puts things
    // back, succeeds.
    return {true, std::exchange(refuseAfterApplying, 0)};
  }
};

struct SavedDisplayLayoutTest : ::testing::Test {
  Platform::FakeClock clock;
  // Runs on the fake clock, so delayed work such as the automatic revert happens only when a test
  // advances the time.
  Platform::ManualExecutor main{clock};
  Platform::MemorySettings settings;
  std::vector<std::string> lines;
  // The level is folded into the text, so comparing lines also checks which messages are warnings.
  LogFn log = [this](std::string_view line, std::optional<CSLevel> level) {
    lines.push_back(std::string(line) + (level == CSLevel::warning ? " <warning>" : ""));
  };
};

} // namespace

TEST_F(SavedDisplayLayoutTest, EveryCompletedChangeIsKeptByOutputNameAndAppliedOnTheNextServer) {
  NamedDisplays first({"DP-1", "HDMI-1", "DP-2"}, 100);
  DisplayChanges changes({&first, &main, log, &settings});
  // A new mode on HDMI-1, not confirmed yet: kept all the same (the change stays if the app ends).
  EXPECT_EQ(changes.SetDisplay(json{{"id", 101}, {"width", 1280}, {"height", 720}})["ok"], true);
  // HDMI-1 is the second output of the first server, hence index 1.
  EXPECT_EQ(settings.Get(kDisplayLayoutSettingsKey)->at("displays")[1]["width"], 1280);

  // The next kiosk start: the server hands out other ids, in another order.
  NamedDisplays next({"DP-2", "DP-1", "HDMI-1"}, 7);
  // Here DP-2 is 7, DP-1 is 8 and HDMI-1 is 9. Nothing but the names links these outputs to the
  // stored entries.
  ASSERT_TRUE(RestoreDisplayLayout(next, settings, log));
  ASSERT_EQ(next.applied.size(), 1u);
  // Each output is listed, with 0 for one that mirrors nothing, so a mirror left from earlier
  // would be undone as well.
  EXPECT_EQ(next.applied[0].mirrors, (std::map<uint32_t, uint32_t>{{7, 0}, {8, 0}, {9, 0}}));
  EXPECT_EQ(next.applied[0].modes.at(9).width, 1280);
  EXPECT_EQ(next.applied[0].modes.at(7).width, 1920);
  EXPECT_EQ(next.applied[0].origins.at(9), (LayoutPoint{1920, 0}));
  // DP-2 stood at 3840 and moved left when HDMI-1 shrank: 1920 + 1280 = 3200. The stored origins
  // are those after that shift.
  EXPECT_EQ(next.applied[0].origins.at(7), (LayoutPoint{3200, 0}));
  EXPECT_EQ(lines.back(), "[Terminal] saved display layout applied");

  // Applied once: at the start after that it is already in force.
  lines.clear();
  // False does not only mean failure: an arrangement already in force gives false too, with no
  // Apply and no log line.
  EXPECT_FALSE(RestoreDisplayLayout(next, settings, log));
  EXPECT_EQ(next.applied.size(), 1u);
  EXPECT_TRUE(lines.empty());

  // Mirrors are kept by their master's name.
  EXPECT_EQ(changes.SetTopology("only:100")["ok"], true);
  const json saved = *settings.Get(kDisplayLayoutSettingsKey);
  // A mirror's entry carries the mode and origin of its master, so DP-2 is stored at 0,0 rather
  // than at its former place.
  EXPECT_EQ(saved["displays"][2], (json{{"name", "DP-2"},
                                        {"width", 1920},
                                        {"height", 1080},
                                        {"refresh", 60.0},
                                        {"x", 0},
                                        {"y", 0},
                                        {"mirrorOf", "DP-1"}}));
  NamedDisplays third({"DP-2", "DP-1", "HDMI-1"}, 20);
  ASSERT_TRUE(RestoreDisplayLayout(third, settings, log));
  const DisplayConfiguration& c = third.applied.at(0);
  // DP-2 is 20, DP-1 is 21 and HDMI-1 is 22, so the stored name DP-1 turns into 21 for both
  // mirrors.
  EXPECT_EQ(c.mirrors, (std::map<uint32_t, uint32_t>{{20, 21}, {21, 0}, {22, 21}}));
  EXPECT_EQ(c.modes.size(), 1u) << "a mirror takes its master's mode";
  EXPECT_EQ(c.origins, (std::map<uint32_t, LayoutPoint>{{21, {0, 0}}}));
}

TEST_F(SavedDisplayLayoutTest, ARevertIsKeptAndARefusedChangeIsNot) {
  NamedDisplays server({"DP-1", "DP-2"}, 1);
  DisplayChanges changes({&server, &main, log, &settings});
  // Built from the untouched server, this is what the settings must hold again after the revert.
  const json before = SavedDisplayLayoutOf(server.OnlineDisplays());
  EXPECT_EQ(changes.SetTopology("duplicate")["ok"], true);
  EXPECT_NE(*settings.Get(kDisplayLayoutSettingsKey), before);
  // Nobody confirms the change, so after 15 seconds it is undone, and the undoing is written to
  // the settings like a change.
  main.Advance(15s);
  EXPECT_EQ(*settings.Get(kDisplayLayoutSettingsKey), before);

  // Emptied first, so that a write made by the refused change would show.
  settings.Remove(kDisplayLayoutSettingsKey);
  server.refuseWith = 1001;
  EXPECT_EQ(changes.SetTopology("duplicate")["error"], "failed");
  EXPECT_FALSE(settings.Get(kDisplayLayoutSettingsKey));
}

TEST_F(SavedDisplayLayoutTest, AnArrangementThatNoLongerFitsIsSkippedWhole) {
  NamedDisplays three({"DP-1", "HDMI-1", "DP-2"}, 100);
  // Only the mode is changed here, while width stays 1920. The stored size comes from the mode, as
  // the 1280x768 message below shows.
  three.displays[1].current = kHd;
  // 1920 + 1280 = 3200, directly to the right of the narrower HDMI-1.
  three.displays[2].x = 3200;
  const json saved = SavedDisplayLayoutOf(three.OnlineDisplays());
  json noHd = saved;
  // Gives 1280x768. The width alone matches a mode, which must not be enough.
  noHd["displays"][1]["height"] = 768;
  json badType = saved;
  badType["displays"][0]["x"] = "0";
  json huge = saved;
  // A proper JSON number, but far outside what an int coordinate can hold, so checking the type
  // alone would let it through.
  huge["displays"][0]["x"] = 1e300;
  json goneMaster = saved;
  goneMaster["displays"][2]["mirrorOf"] = "VGA-1";
  // Hand-made mirror sets and lists the program never writes: each name once, a mirror's master
  // is another entry that mirrors none.
  json twice = saved;
  // The entries now name DP-1, HDMI-1 and DP-1. The case connects just those two outputs, so no
  // name is missing on either side and only the repeat can be objected to.
  twice["displays"][2]["name"] = "DP-1";
  json selfMirror = saved;
  selfMirror["displays"][1]["mirrorOf"] = "HDMI-1";
  json chain = saved;
  chain["displays"][1]["mirrorOf"] = "DP-1";
  // DP-2 mirrors HDMI-1, which itself mirrors DP-1.
  chain["displays"][2]["mirrorOf"] = "HDMI-1";
  // An arrangement that is well formed but does not fit the outputs gives a plain line; one that
  // cannot be read gives a warning.
  struct Case {
    const char* what;
    std::vector<std::string> outputs;
    json stored;
    std::string line;
  } cases[] = {
      {"a display is gone",
       {"DP-1", "DP-2"},
       saved,
       "[Terminal] saved display layout not applied: HDMI-1 is not connected"},
      {"a display came",
       {"DP-1", "HDMI-1", "DP-2", "DP-3"},
       saved,
       "[Terminal] saved display layout not applied: DP-3 is not in it"},
      {"a mode is no longer offered",
       {"DP-1", "HDMI-1", "DP-2"},
       noHd,
       "[Terminal] saved display layout not applied: HDMI-1 no longer offers 1280x768"},
      {"it mirrors a display it does not name",
       {"DP-1", "HDMI-1", "DP-2"},
       goneMaster,
       "[Terminal] saved display layout not applied: VGA-1 is not connected"},
      {"a hand-edited type",
       {"DP-1", "HDMI-1", "DP-2"},
       badType,
       "[Terminal] saved display layout not applied: unreadable <warning>"},
      {"a number out of range",
       {"DP-1", "HDMI-1", "DP-2"},
       huge,
       "[Terminal] saved display layout not applied: unreadable <warning>"},
      {"a name twice",
       {"DP-1", "HDMI-1"},
       twice,
       "[Terminal] saved display layout not applied: unreadable <warning>"},
      {"a display mirroring itself",
       {"DP-1", "HDMI-1", "DP-2"},
       selfMirror,
       "[Terminal] saved display layout not applied: unreadable <warning>"},
      {"a mirror of a mirror",
       {"DP-1", "HDMI-1", "DP-2"},
       chain,
       "[Terminal] saved display layout not applied: unreadable <warning>"},
      {"not an arrangement",
       {"DP-1"},
       json::array({1, 2}),
       "[Terminal] saved display layout not applied: unreadable <warning>"},
  };
  for (const Case& c : cases) {
    NamedDisplays server(c.outputs, 40);
    settings.Set(kDisplayLayoutSettingsKey, c.stored);
    lines.clear();
    EXPECT_FALSE(RestoreDisplayLayout(server, settings, log)) << c.what;
    EXPECT_TRUE(server.applied.empty()) << c.what;
    // Compares the whole log, so a second message would fail the case as well.
    EXPECT_EQ(lines, std::vector<std::string>{c.line}) << c.what;
  }

  // Nothing kept: nothing done, nothing said. A refusal is logged as the server's.
  NamedDisplays server({"DP-1", "HDMI-1", "DP-2"}, 40);
  settings.Remove(kDisplayLayoutSettingsKey);
  lines.clear();
  EXPECT_FALSE(RestoreDisplayLayout(server, settings, log));
  EXPECT_TRUE(lines.empty());
  settings.Set(kDisplayLayoutSettingsKey, saved);
  server.refuseWith = 3; // the way back as well
  EXPECT_FALSE(RestoreDisplayLayout(server, settings, log));
  // The first line is the refusal of the saved arrangement, the second tells that the return to
  // the former one failed too.
  EXPECT_EQ(lines, (std::vector<std::string>{
                       "[Terminal] display configuration refused: 3 <warning>",
                       "[Terminal] saved display layout not applied: the arrangement before it "
                       "could not be put back <warning>"}));
}

TEST_F(SavedDisplayLayoutTest, AnArrangementThatCannotBeKeptDropsTheOneKeptBefore) {
  NamedDisplays server({"DP-1", "DP-2", "HDMI-1"}, 1);
  server.displays[2].current.reset(); // connected, dark
  // An older arrangement of the same outputs, all lit. It would still fit by name at the next
  // start, which is why it must go.
  settings.Set(kDisplayLayoutSettingsKey,
               SavedDisplayLayoutOf(NamedDisplays({"DP-1", "DP-2", "HDMI-1"}, 1).displays));
  DisplayChanges changes({&server, &main, log, &settings});
  // The change itself succeeds even though the result cannot be stored.
  EXPECT_EQ(changes.SetDisplay(json{{"id", 1}, {"width", 1280}, {"height", 720}})["ok"], true);
  // The next start must not bring back an arrangement older than the one in force.
  EXPECT_FALSE(settings.Get(kDisplayLayoutSettingsKey));
}

TEST_F(SavedDisplayLayoutTest, ARefusalPartWayPutsBackTheArrangementInForce) {
  NamedDisplays kept({"DP-1", "HDMI-1", "DP-2"}, 1);
  kept.displays[1].current = kHd;
  kept.displays[1].width = 1280, kept.displays[1].height = 720;
  kept.displays[2].mirrors = 1; // DP-2 mirrors DP-1
  kept.displays[2].x = 0;
  // Kept are DP-1 with DP-2 as its mirror and HDMI-1 at 1280x720, so mirrors, modes and origins
  // all have to be undone after the refusal.
  settings.Set(kDisplayLayoutSettingsKey, SavedDisplayLayoutOf(kept.displays));

  NamedDisplays server({"DP-1", "HDMI-1", "DP-2"}, 40);
  const json before = SavedDisplayLayoutOf(server.displays);
  server.refuseAfterApplying = 8; // the server made part of it, then refused
  EXPECT_FALSE(RestoreDisplayLayout(server, settings, log));
  // Only the refusal is logged, as the return succeeds and needs no message of its own.
  EXPECT_EQ(lines,
            std::vector<std::string>{"[Terminal] display configuration refused: 8 <warning>"});
  // The first is the saved arrangement, the second the way back.
  ASSERT_EQ(server.applied.size(), 2u);
  EXPECT_EQ(SavedDisplayLayoutOf(server.displays), before) << "the start is left half made";
}

TEST(SavedDisplayLayoutOfTest, UnnamedOrSharedNamesAreNotKept) {
  // The name is the only key into a stored arrangement, so two outputs called DP-1 could not be
  // told apart on restoring. The result is null rather than a partial list.
  NamedDisplays twins({"DP-1", "DP-1"}, 1);
  EXPECT_TRUE(SavedDisplayLayoutOf(twins.OnlineDisplays()).is_null());
  NamedDisplays unnamed({"DP-1", ""}, 1);
  EXPECT_TRUE(SavedDisplayLayoutOf(unnamed.OnlineDisplays()).is_null());
  EXPECT_TRUE(SavedDisplayLayoutOf({}).is_null());
}
