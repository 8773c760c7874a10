// Display changes on a fake display server: arrangements, topologies, the orientation check, and
// the revert after 15 s on a fake clock, including a restore the server refuses.
#include "app/kiosk/DisplayChanges.h"

#include "platform/core/Clock.h"
#include "platform/core/testing/FakeClock.h"
#include "platform/core/testing/ManualExecutor.h"
#include "platform/settings/Settings.h"

#include <gtest/gtest.h>

using namespace Quorvane;
using namespace Quorvane::Kiosk;
using namespace std::chrono_literals;
using nlohmann::json;

namespace DisplayChangesTestLocal {
namespace {

// Two 1920x1080 displays side by side (1 main at 0,0; 2 right of it) and a third below 1.
struct FakeDisplays final : DisplayConfigurator {
  std::vector<DisplayInfo> displays;
  // Holds accepted configurations only, oldest first; Apply returns before the push_back when it
  // is set to fail, so an empty list means that no change went through.
  std::vector<DisplayConfiguration> applied;
  // Makes Apply answer begun = false with code 0, the case in which the server gave no refusal
  // code to log.
  bool cannotBegin = false;
  // Any non-zero value is returned by Apply as the refusal code of a configuration that did begin.
  int refuseWith = 0;

  FakeDisplays() {
    DisplayModeInfo mode{1920, 1080, 0, 0, 60, true, false};
    for (auto [id, x, y] : {std::tuple{1u, 0, 0}, {2u, 1920, 0}, {3u, 0, 1080}}) {
      DisplayInfo d;
      d.id = id;
      d.x = x, d.y = y, d.width = 1920, d.height = 1080;
      d.current = mode;
      d.modes = {mode};
      displays.push_back(d);
    }
  }
  std::vector<DisplayInfo> OnlineDisplays() override { return displays; }
  uint32_t MainDisplay() override { return 1; }
  // Both failure switches are tested before any state changes, so a refused configuration leaves
  // the displays as they were. Origins and mirrors are written back, so a later snapshot sees
  // them; modes are not, so tests on modes must read `applied` and not `displays`.
  Result Apply(const DisplayConfiguration& configuration) override {
    if (cannotBegin)
      return {false, 0};
    if (refuseWith)
      return {true, refuseWith};
    applied.push_back(configuration);
    // A display missing from a map keeps its present value, and an id that matches no display is
    // ignored.
    for (DisplayInfo& d : displays) {
      if (auto it = configuration.origins.find(d.id); it != configuration.origins.end())
        d.x = int(it->second.x), d.y = int(it->second.y);
      if (auto it = configuration.mirrors.find(d.id); it != configuration.mirrors.end())
        d.mirrors = it->second;
    }
    return {true, 0};
  }
};

// Member order matters: `main` is built on `clock`, and `changes` is given the addresses of the
// server, executor and settings and a callback that writes to `lines`. Declared last, it is built
// after them and destroyed before them.
struct DisplayChangesTest : ::testing::Test {
  Platform::FakeClock clock;
  Platform::ManualExecutor main{clock};
  FakeDisplays server;
  std::vector<std::string> lines;
  Platform::MemorySettings settings;
  DisplayChanges changes{{&server, &main,
                          [this](std::string_view line, std::optional<CSLevel> level) {
                            // The level becomes part of the text, so comparing strings also checks
                            // which lines are warnings. Lines of another level, or of none, stay
                            // bare.
                            lines.push_back(std::string(line) +
                                            (level == CSLevel::warning ? " <warning>" : ""));
                          },
                          &settings}};
  static json Error(const char* word) { return json{{"ok", false}, {"error", word}}; }
  // The reply to a change that was applied but still has to be kept; the 15 matches kRevertAfter
  // and must follow it.
  static inline const json kProvisional{{"ok", true}, {"revertInSeconds", 15}};
};

// Each case must be refused before the server is asked, so all of them run against the same
// untouched arrangement. Display 2 at x = 100 spans 100 to 2020 and cuts into display 1, which
// ends at 1920; at x = 5000 it leaves a gap of 3080 and touches nothing.
TEST_F(DisplayChangesTest, LayoutRefusals) {
  struct Case {
    json options;
    json reply;
  } cases[] = {
      {json::object(), Error("invalid")},
      {json{{"displays", json::array()}}, Error("invalid")},
      {json{{"displays", {1, 2}}}, Error("invalid")},
      {json{{"displays", {{{"id", 9}, {"x", 0}, {"y", 0}}}}}, Error("unknown_display")},
      {json{{"displays", {{{"id", 1e300}, {"x", 0}, {"y", 0}}}}}, Error("unknown_display")},
      {json{{"displays", {{{"id", 2}, {"x", "1920"}, {"y", 0}}}}}, Error("invalid")},
      {json{{"displays", {{{"id", 2}, {"x", 100}, {"y", 0}}}}}, Error("overlap")},
      {json{{"displays", {{{"id", 2}, {"x", 5000}, {"y", 0}}}}}, Error("detached")},
  };
  for (const Case& c : cases)
    EXPECT_EQ(changes.SetLayout(c.options), c.reply) << c.options.dump();
  // Display 3 now shows the picture of display 1. The requested place 0,0 would also overlap
  // display 1, so the expected "mirrored" pins down which problem is reported first.
  server.displays[2].mirrors = 1;
  EXPECT_EQ(changes.SetLayout(json{{"displays", {{{"id", 3}, {"x", 0}, {"y", 0}}}}}),
            Error("mirrored"));
  EXPECT_TRUE(server.applied.empty());
  EXPECT_FALSE(changes.Pending());
}

// The requested x of -1920.4 must lose its fraction: the right edge would otherwise lie at -0.4,
// and touching needs exactly equal edges. At -1920 the edge is 0 and meets display 1.
TEST_F(DisplayChangesTest, LayoutIsRebasedOnTheMainDisplayAndRevertedAfter15s) {
  // Display 2 goes left of 1: the main display stays at 0,0 and the others move with it.
  EXPECT_EQ(changes.SetLayout(json{{"displays", {{{"id", 2}, {"x", -1920.4}, {"y", 0}}}}}),
            kProvisional);
  ASSERT_EQ(server.applied.size(), 1u);
  // Index 1 is display 2; in this list the index is one less than the id.
  EXPECT_EQ(server.displays[1].x, -1920);
  EXPECT_EQ(lines,
            (std::vector<std::string>{"[Terminal] display layout: 1@0,0 2@-1920,0 3@0,1080"}));

  // A second change before confirming restarts the 15 s but keeps the first snapshot.
  main.Advance(10s);
  EXPECT_EQ(changes.SetTopology("duplicate"), kProvisional);
  // This is 24 s after the first change but only 14 s after the second, so a timer that had not
  // been restarted would already have reverted.
  main.Advance(14s);
  EXPECT_TRUE(changes.Pending());
  main.Advance(1s);
  EXPECT_FALSE(changes.Pending());
  EXPECT_EQ(lines.back(), "[Terminal] display change reverted (not kept within 15s)");
  // 1920 is the place before the first change. A snapshot taken anew at the second change would
  // have given -1920.
  EXPECT_EQ(server.displays[1].x, 1920);
  EXPECT_EQ(server.displays[1].mirrors, 0u);
  EXPECT_EQ(server.displays[2].mirrors, 0u);
}

TEST_F(DisplayChangesTest, AConnectedDisplayThatIsOffTakesNoPlaceInTheArrangement) {
  // The server reports an output with no picture at 0,0: with no size at all, or with the size
  // it would show at (overlapping the main display).
  for (auto [width, height] : {std::pair{0, 0}, {1920, 1080}}) {
    // Drops the display that the previous round added, so each round has exactly one that is off.
    server.displays.resize(3);
    DisplayInfo off;
    off.id = 4;
    off.active = false;
    // Either size would spoil the arrangement if it were counted. With no size the rectangle has
    // no edge of positive length, touches nothing and gives "detached"; with 1920x1080 it covers
    // display 1 and gives "overlap".
    off.width = width, off.height = height;
    off.modes = server.displays[0].modes;
    server.displays.push_back(off);
    EXPECT_EQ(changes.SetLayout(json{{"displays", {{{"id", 2}, {"x", -1920}, {"y", 0}}}}}),
              kProvisional)
        << width;
    ASSERT_FALSE(server.applied.empty());
    EXPECT_EQ(server.applied.back().origins.count(4), 0u) << width;
    // Making a display the main one also sends origins for the whole arrangement, so this second
    // path has to leave the display out too.
    EXPECT_EQ(changes.SetDisplay(json{{"id", 3}, {"primary", true}}), kProvisional) << width;
    EXPECT_EQ(server.applied.back().origins.count(4), 0u) << width;
    // Puts the displays back to their starting places and clears the pending change, so the second
    // round starts like the first.
    changes.Revert("test");
  }
}

TEST_F(DisplayChangesTest, Topologies) {
  // Topology words are matched exactly, including case. An "only:" with an id that is unknown or
  // empty counts as a display that was not found, not as a malformed request.
  EXPECT_EQ(changes.SetTopology("mirror"), Error("invalid"));
  EXPECT_EQ(changes.SetTopology("Extend"), Error("invalid"));
  EXPECT_EQ(changes.SetTopology("only:7"), Error("unknown_display"));
  EXPECT_EQ(changes.SetTopology("only:"), Error("unknown_display"));

  EXPECT_EQ(changes.SetTopology("only:2"), kProvisional);
  // Displays 1 and 3 mirror the chosen display 2, and 0 lets display 2 show its own picture.
  EXPECT_EQ(server.applied.back().mirrors, (std::map<uint32_t, uint32_t>{{1, 2}, {2, 0}, {3, 2}}));
  EXPECT_EQ(changes.OnlyOn(), 2u);
  EXPECT_EQ(changes.SetTopology("duplicate"), kProvisional);
  // Display 2 turns from source to copy, so the mirror of every display has to be sent again,
  // including the 0 that frees display 1.
  EXPECT_EQ(server.applied.back().mirrors, (std::map<uint32_t, uint32_t>{{1, 0}, {2, 1}, {3, 1}}));
  EXPECT_EQ(changes.OnlyOn(), std::nullopt);
  EXPECT_EQ(changes.SetTopology("extend"), kProvisional);
  EXPECT_EQ(server.applied.back().mirrors, (std::map<uint32_t, uint32_t>{{1, 0}, {2, 0}, {3, 0}}));
  // One keep confirms all three topology changes made since the last confirmed state.
  changes.Keep();
  EXPECT_EQ(lines.back(), "[Terminal] display change kept");
  main.Advance(20s);
  EXPECT_EQ(lines.back(), "[Terminal] display change kept"); // the timer went with the keep

  // "only:" then revert gives the earlier choice back.
  EXPECT_EQ(changes.SetTopology("only:3"), kProvisional);
  // The extra parentheses around the json value keep the comma inside its braces from splitting
  // the macro argument.
  EXPECT_EQ(changes.Revert("asked"), (json{{"ok", true}}));
  EXPECT_EQ(changes.OnlyOn(), std::nullopt);
  EXPECT_EQ(lines.back(), "[Terminal] display change reverted (asked)");

  server.displays.resize(1);
  EXPECT_EQ(changes.SetTopology("extend"), Error("single_display"));
}

// Follows the two ways in which a change can fail, then a change that succeeds but cannot be
// undone. A configuration that never began logs nothing; a refused one logs its code as a warning,
// and neither leaves a revert pending.
TEST_F(DisplayChangesTest, ServerFailuresAndAFailedRestore) {
  server.cannotBegin = true;
  EXPECT_EQ(changes.SetTopology("duplicate"), Error("failed"));
  EXPECT_TRUE(lines.empty());
  server.cannotBegin = false;
  server.refuseWith = 1001;
  EXPECT_EQ(changes.SetTopology("duplicate"), Error("failed"));
  EXPECT_EQ(lines,
            (std::vector<std::string>{"[Terminal] display configuration refused: 1001 <warning>"}));
  EXPECT_FALSE(changes.Pending());

  // The change goes through, its restore does not: "revertDisplay" answers "failed".
  server.refuseWith = 0;
  EXPECT_EQ(changes.SetTopology("duplicate"), kProvisional);
  // Set only after the change went through, so that the restore alone meets the refusal.
  server.refuseWith = 1003;
  lines.clear();
  EXPECT_EQ(changes.Revert("asked"), Error("failed"));
  EXPECT_EQ(lines, (std::vector<std::string>{
                       "[Terminal] display configuration refused: 1003 <warning>",
                       "[Terminal] display change reverted (asked) \u2014 the restore failed"}));
  // Nothing is left to revert, and a revert without a change is no failure.
  EXPECT_FALSE(changes.Pending());
  // The server would still refuse with 1003, so "ok" here shows that the failed restore dropped
  // its snapshot and that no second attempt is made.
  EXPECT_EQ(changes.Revert("asked"), (json{{"ok", true}}));
}

// The snapshot holds displays 1, 2 and 3, while the server has 1, 2 and 4 by the time of the
// revert. The restore may name only ids found in both, which leaves 1 and 2.
TEST_F(DisplayChangesTest, RestoreSkipsGoneDisplaysAndLeavesNewOnesAlone) {
  EXPECT_EQ(changes.SetTopology("duplicate"), kProvisional);
  server.displays.erase(server.displays.begin() + 2); // display 3 unplugged
  DisplayInfo added = server.displays[0];
  added.id = 4;
  server.displays.push_back(added);
  EXPECT_EQ(changes.Revert("asked"), (json{{"ok", true}}));
  const DisplayConfiguration& restore = server.applied.back();
  // The 0 for display 2 undoes the duplicate; 3 is gone, and 4 has no saved state to return to.
  EXPECT_EQ(restore.mirrors, (std::map<uint32_t, uint32_t>{{1, 0}, {2, 0}}));
  EXPECT_EQ(restore.origins.size(), 2u);
  EXPECT_EQ(restore.origins.at(2), (LayoutPoint{1920, 0}));
  EXPECT_EQ(restore.modes.size(), 2u);
}

TEST_F(DisplayChangesTest, OrientationIsOnlyTheOneInForce) {
  // Display 2 is the turned one, so 90 is in force there and 0 on the others. A value such as 45
  // is "invalid", while 90 on display 1 is a proper rotation but "unsupported" because it would be
  // a change. The id "2" is accepted as text, and 90.7 counts as 90.
  server.displays[1].rotation = 90;
  struct Case {
    json id, rotation, reply;
  } cases[] = {
      {9, 0, Error("unknown_display")},
      {json(), 0, Error("unknown_display")},
      {1, "0", Error("invalid")},
      {1, 45, Error("invalid")},
      {1, 1e300, Error("invalid")},
      {1, json(), Error("invalid")},
      {1, 90, Error("unsupported")},
      {1, 0, json{{"ok", true}, {"revertInSeconds", 0}}},
      {"2", 90.7, json{{"ok", true}, {"revertInSeconds", 0}}},
  };
  for (const Case& c : cases)
    EXPECT_EQ(changes.SetOrientation(c.id, c.rotation), c.reply)
        << c.id.dump() << " " << c.rotation.dump();
  // Even the requests answered with "ok" send nothing to the server, which is why their reply
  // gives 0 seconds: there is nothing to confirm.
  EXPECT_TRUE(server.applied.empty());
  EXPECT_FALSE(changes.Pending());
}

// The fields after size and rate are the same in every call here, so the modes of a test differ
// only in what FindMode is asked for.
DisplayModeInfo Mode(int w, int h, double hz, bool preferred = false) {
  return DisplayModeInfo{w, h, 0, 0, hz, preferred, false};
}

TEST(DisplayModeChoice, FindMode) {
  DisplayInfo d;
  // The current 50 Hz is neither the highest rate nor the first in the list, so picking it proves
  // that the current rate was preferred.
  d.current = Mode(1920, 1080, 50);
  d.modes = {Mode(1920, 1080, 60), Mode(1920, 1080, 50), Mode(1920, 1080, 59.94),
             Mode(1280, 720, 60),  Mode(1280, 720, 75),  Mode(2560, 1440, 59.94)};
  // An empty `pickedRate` means that no mode may be found, and `pickedWidth` is then not read. For
  // 59.94 asked, 60 is 0.06 away and beats the exact match because it is higher; for 59.4, the
  // nearest rate, 59.94, is 0.54 away and falls outside the 0.5 Hz.
  struct Case {
    int width, height, scale;
    double refresh;
    std::optional<double> pickedRate;
    int pickedWidth;
  } cases[] = {
      {0, 0, 0, 0, 50, 1920},           // nothing asked: the current rate kept
      {1280, 720, 0, 0, 75, 1280},      // the current rate not offered: the highest
      {1920, 1080, 0, 59.94, 60, 1920}, // the highest within 0.5 Hz
      {1920, 1080, 0, 59.4, std::nullopt, 0},
      {2560, 1440, 100, 60, 59.94, 2560},
      {2560, 1440, 200, 0, std::nullopt, 0}, // no such scale on X
      {800, 600, 0, 0, std::nullopt, 0},
  };
  for (const Case& c : cases) {
    auto mode = FindMode(d, c.width, c.height, c.scale, c.refresh);
    // Stops the test on a mismatch, because the block below reads *c.pickedRate whenever a mode
    // was found.
    ASSERT_EQ(mode.has_value(), c.pickedRate.has_value()) << c.width << "x" << c.height;
    if (mode) {
      EXPECT_EQ(mode->refresh, *c.pickedRate) << c.width << "x" << c.height << "@" << c.refresh;
      EXPECT_EQ(mode->width, c.pickedWidth);
    }
  }
  // A quarter-turned display is asked in its own orientation.
  d.rotation = 90;
  d.modes.push_back(Mode(1080, 1920, 60));
  // The 1920x1080 modes are still in the list, so the width of 1080 shows that the size was
  // swapped before the search and not matched as given.
  auto turned = FindMode(d, 1920, 1080, 0, 0);
  ASSERT_TRUE(turned);
  EXPECT_EQ(turned->width, 1080);
  EXPECT_FALSE(FindMode(DisplayInfo{}, 1920, 1080, 0, 0)); // no current mode
  EXPECT_EQ(ModeDescription(Mode(1920, 1080, 60), DisplayInfo{}), "1920x1080@60.0");
  EXPECT_EQ(ModeDescription(Mode(3840, 2160, 59.94), DisplayInfo{}), "3840x2160@59.94");
}

TEST_F(DisplayChangesTest, SetDisplay) {
  // Gives each display a second, smaller mode, so that a change of size has something to pick.
  for (DisplayInfo& d : server.displays)
    d.modes.push_back(Mode(1280, 720, 60));
  struct Case {
    json options, reply;
  } cases[] = {
      {json{{"id", 9}, {"width", 1280}}, Error("unknown_display")},
      {json::array(), Error("unknown_display")},
      {json{{"id", 1}}, Error("invalid")},
      {json{{"id", 1}, {"primary", "yes"}}, Error("invalid")},
      {json{{"id", 1}, {"width", 1024}, {"height", 768}}, Error("unsupported_mode")},
      {json{{"id", 1}, {"width", 1e300}}, Error("invalid")}, // out of range reads as not asked
  };
  for (const Case& c : cases)
    EXPECT_EQ(changes.SetDisplay(c.options), c.reply) << c.options.dump();
  server.displays[1].mirrors = 1;
  EXPECT_EQ(changes.SetDisplay(json{{"id", 2}, {"primary", true}}), Error("mirrored"));
  // Cleared again because the next step makes this same display the main one, which was just
  // refused while it mirrored another.
  server.displays[1].mirrors = 0;
  EXPECT_TRUE(server.applied.empty());

  // Display 2 made main: the arrangement is re-based on it.
  EXPECT_EQ(changes.SetDisplay(json{{"id", "2"}, {"primary", true}}), kProvisional);
  // Display 2 stood at 1920,0. Subtracting that from every origin puts it at 0,0 and display 1 at
  // 0 - 1920 = -1920.
  EXPECT_EQ(server.applied.back().origins.at(2), (LayoutPoint{0, 0}));
  EXPECT_EQ(server.applied.back().origins.at(1), (LayoutPoint{-1920, 0}));
  EXPECT_EQ(lines.back(), "[Terminal] display 2: unchanged, main");
  // Confirms the new main display, so the revert at the end of the test undoes only the change of
  // mode that follows.
  changes.Keep();

  // Display 1 shrinks: the main display stays at 0,0, the mode is set, the log names it.
  EXPECT_EQ(changes.SetDisplay(json{{"id", 1}, {"width", 1280}, {"height", 720}}), kProvisional);
  // This reference points into `applied` and may dangle once another configuration is appended, so
  // it is not used after the clock advances and the revert calls Apply.
  const DisplayConfiguration& change = server.applied.back();
  ASSERT_EQ(change.modes.count(1), 1u);
  EXPECT_EQ(change.modes.at(1).width, 1280);
  // Display 1 stood at -1920 after the previous step. The fake names display 1 as main whatever
  // was applied, so the layout is based on it again.
  EXPECT_EQ(change.origins.at(1), (LayoutPoint{0, 0}));
  EXPECT_EQ(lines.back(), "[Terminal] display 1: 1280x720@60.0");
  main.Advance(15s);
  EXPECT_EQ(lines.back(), "[Terminal] display change reverted (not kept within 15s)");
  // Looks at the configuration that was sent, since the fake does not carry modes over into its
  // displays.
  EXPECT_EQ(server.applied.back().modes.at(1).width, 1920);
}

} // namespace
} // namespace DisplayChangesTestLocal
