// Display changes through XRandR on an X server with several outputs: Xorg with the dummy video
// driver (root only; skipped where Xorg or the driver is missing). Three outputs: DUMMY0 main at
// 1920x1080, DUMMY1 (1280x720) right of it, DUMMY2 (1280x720) right of that. Listing, a mode
// change, an arrangement, the three topologies, the revert after 15 s on a fake clock and a
// restore the server can no longer make.
#include "app/kiosk/DisplayChanges.h"
#include "app/kiosk/SavedDisplayLayout.h"
#include "app/kiosk/X11Displays.h"

#include "platform/core/Clock.h"
#include "platform/core/testing/FakeClock.h"
#include "platform/core/testing/ManualExecutor.h"
#include "platform/testing/XDisplayNumbers.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <X11/X.h>

#include <filesystem>
#include <fstream>

using namespace Quorvane;
using namespace Quorvane::Kiosk;
using namespace std::chrono_literals;
using nlohmann::json;

namespace {

// The virtual screen leaves room for the widest arrangement here, 1920 + 1280 + 1280 = 4480
// pixels. At four bytes a pixel, 8192 x 4096 takes 131072 KiB, which fits in the 256000 given as
// VideoRam.
constexpr const char* kConfig = R"(Section "Device"
  Identifier "d"
  Driver "dummy"
  VideoRam 256000
EndSection
Section "Monitor"
  Identifier "m"
  HorizSync 5.0 - 1000.0
  VertRefresh 5.0 - 200.0
EndSection
Section "Screen"
  Identifier "s"
  Device "d"
  Monitor "m"
  DefaultDepth 24
  SubSection "Display"
    Depth 24
    Virtual 8192 4096
  EndSubSection
EndSection
)";

// One Xorg with the dummy driver for this program, stopped by its pid.
class DummyXorg {
public:
  static DummyXorg& Shared() {
    // Started by the first test that asks and stopped when the program exits. Tests share its
    // state, so SetUp() lays the outputs out anew each time.
    static DummyXorg server;
    return server;
  }
  const std::string& Display() const { return display_; }
  // Says why there is no server; SetUp() shows it as the skip message when Display() is empty.
  std::string why;

private:
  DummyXorg() {
    if (geteuid() != 0) {
      why = "Xorg with the dummy driver needs root";
      return;
    }
    if (!std::filesystem::exists("/usr/lib/xorg/modules/drivers/dummy_drv.so") ||
        !std::filesystem::exists("/usr/bin/Xorg")) {
      why = "Xorg or its dummy driver is not installed";
      return;
    }
    // mkdtemp writes the final name over the X's, so it needs a buffer of our own that can be
    // changed.
    std::string dir = (std::filesystem::temp_directory_path() / "qv-xorg-XXXXXX").string();
    dir_ = mkdtemp(dir.data());
    // The temporary stream closes at the end of this statement, so the configuration is complete
    // on disk before a server reads it.
    std::ofstream(dir_ / "xorg.conf") << kConfig;
    for (int number : Platform::Testing::XDisplayNumbers::Random()) {
      if (Start(number)) {
        display_ = ":" + std::to_string(number);
        return;
      }
    }
    why = "Xorg did not start (see its log in " + dir_.string() + ")";
  }
  // False when the server ended without reporting `number` (another server holds it).
  bool Start(int number) {
    // Carries the server's answer: with -displayfd Xorg writes its display number and a newline to
    // this pipe once it is ready for clients.
    int fds[2];
    if (pipe(fds) != 0)
      return false;
    pid_ = fork();
    if (pid_ == 0) {
      close(fds[0]);
      const std::string display = ":" + std::to_string(number), fd = std::to_string(fds[1]);
      const std::string conf = (dir_ / "xorg.conf").string(), log = (dir_ / "xorg.log").string();
      freopen("/dev/null", "w", stdout);
      freopen("/dev/null", "w", stderr);
      // Each xrandr run is a client that comes and goes. Without -noreset the server would reset
      // when its last client leaves and lose the modes and places set so far.
      execl("/usr/bin/Xorg", "Xorg", display.c_str(), "-displayfd", fd.c_str(), "-config",
            conf.c_str(), "-logfile", log.c_str(), "-noreset", "-nolisten", "tcp", "-novtswitch",
            "-sharevts", static_cast<char*>(nullptr));
      // Reached only when execl fails. _exit skips the exit handlers and stream buffers copied
      // from the test program.
      _exit(127);
    }
    // With this end left open in the parent, the read below would never see end of file when the
    // server dies.
    close(fds[1]);
    std::string reported;
    char c;
    // Blocks until the newline, or until end of file when the child has ended and its copy of the
    // pipe is gone.
    while (read(fds[0], &c, 1) == 1 && c != '\n')
      reported += c;
    close(fds[0]);
    if (!reported.empty())
      return true;
    // Collects the ended child before the next number is tried. After a failed fork there is no
    // child to wait for.
    if (pid_ > 0)
      waitpid(pid_, nullptr, 0);
    pid_ = -1;
    return false;
  }
  ~DummyXorg() {
    // The check matters: kill with a pid of -1 would signal every process this root program may
    // reach.
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      // The server keeps its log in the directory removed next, so its end is awaited first.
      waitpid(pid_, nullptr, 0);
    }
    if (!dir_.empty())
      std::filesystem::remove_all(dir_);
  }
  std::filesystem::path dir_;
  pid_t pid_ = -1;
  std::string display_;
};

// Runs through a shell, so arguments may carry a redirection, as the query in SetUp() does. True
// only when xrandr exits with 0.
bool Xrandr(const std::string& display, const std::string& arguments) {
  return std::system(("xrandr -display " + display + " " + arguments + " 2>/dev/null").c_str()) ==
         0;
}

class X11DisplayChangesTest : public ::testing::Test {
protected:
  // Brings the shared server to a known state, then opens the connection under test. Results of
  // adding modes are not checked, because from the second test on the server may already have
  // them.
  void SetUp() override {
    DummyXorg& server = DummyXorg::Shared();
    if (server.Display().empty())
      GTEST_SKIP() << server.why;
    d_ = server.Display();
    // The same start for every test: three outputs side by side, DUMMY0 main.
    Xrandr(d_, "--newmode 1280x720_t 74.50 1280 1344 1472 1664 720 723 728 748 -hsync +vsync");
    // Both modes are needed on both outputs: 1280x720_t for the start arrangement, 1920x1080 so
    // that they can mirror DUMMY0 at its size.
    for (const char* out : {"DUMMY1", "DUMMY2"}) {
      Xrandr(d_, std::string("--addmode ") + out + " 1280x720_t");
      Xrandr(d_, std::string("--addmode ") + out + " 1920x1080");
    }
    ASSERT_TRUE(StartArrangement());
    // A full query makes the server probe its outputs: the dummy driver reports an output
    // with modes as connected from then on (we read the current state without probing).
    ASSERT_TRUE(Xrandr(d_, "--query >/dev/null"));
    displays_ = std::make_unique<X11Displays>(d_);
    changes_ = std::make_unique<DisplayChanges>(DisplayChanges::Environment{
        displays_.get(), &main_,
        [this](std::string_view line, std::optional<CSLevel>) { lines_.emplace_back(line); },
        &settings_});
    // The server hands out the output ids, so tests look them up by name.
    for (const DisplayInfo& info : displays_->OnlineDisplays())
      ids_[info.name] = info.id;
    ASSERT_EQ(ids_.size(), 3u);
  }

  bool StartArrangement() {
    // Each output starts where the one before ends: 1920, then 1920 + 1280 = 3200.
    return Xrandr(d_, "--output DUMMY0 --mode 1920x1080 --pos 0x0 --primary "
                      "--output DUMMY1 --mode 1280x720_t --pos 1920x0 "
                      "--output DUMMY2 --mode 1280x720_t --pos 3200x0");
  }

  // Asks the server again on each call, so it shows the state after the latest change. An unknown
  // name fails the test but still returns an empty record, so the test body goes on.
  DisplayInfo Get(const std::string& name) {
    for (const DisplayInfo& info : displays_->OnlineDisplays())
      if (info.name == name)
        return info;
    ADD_FAILURE() << name << " is gone";
    return {};
  }
  std::string Id(const std::string& name) { return std::to_string(ids_[name]); }
  std::vector<std::pair<int, int>> Origins() {
    std::vector<std::pair<int, int>> out;
    for (const char* name : {"DUMMY0", "DUMMY1", "DUMMY2"}) {
      DisplayInfo info = Get(name);
      out.emplace_back(info.x, info.y);
    }
    return out;
  }

  std::string d_;
  // Declared before main_, which is built on it. Advancing main_ runs the revert timer without
  // real waiting.
  Platform::FakeClock clock_;
  Platform::ManualExecutor main_{clock_};
  std::unique_ptr<X11Displays> displays_;
  // Holds plain pointers to displays_ and main_; declared after them, it is destroyed before they
  // are.
  std::unique_ptr<DisplayChanges> changes_;
  std::map<std::string, uint32_t> ids_;
  std::vector<std::string> lines_;
  // Where a kept layout is saved and where RestoreDisplayLayout() reads it back.
  Platform::MemorySettings settings_;
};

// The reply to a change that took effect but goes back unless Keep() follows within 15 seconds.
const json kProvisional = json{{"ok", true}, {"revertInSeconds", 15}};

TEST_F(X11DisplayChangesTest, TheOutputsAreListedWithTheirModesPlacesAndTheMain) {
  std::vector<DisplayInfo> online = displays_->OnlineDisplays();
  ASSERT_EQ(online.size(), 3u);
  EXPECT_EQ(displays_->MainDisplay(), ids_["DUMMY0"]);
  DisplayInfo one = Get("DUMMY1");
  EXPECT_TRUE(one.active);
  EXPECT_EQ(one.x, 1920);
  EXPECT_EQ(one.width, 1280);
  ASSERT_TRUE(one.current);
  // 74.5 MHz over 1664 x 748 dots is about 59.86 Hz.
  EXPECT_NEAR(one.current->refresh, 74.5e6 / (1664.0 * 748.0), 1e-6) << "dot clock / totals";
  EXPECT_EQ(one.mirrors, 0u);
}

TEST_F(X11DisplayChangesTest, AModeChangeMovesTheDisplaysRightOfItAndRevertsAfter15s) {
  // DUMMY0 becomes 640 pixels narrower, so the others close the gap: 1920 to 1280 and 3200 to
  // 2560.
  EXPECT_EQ(changes_->SetDisplay(json{{"id", Id("DUMMY0")}, {"width", 1280}, {"height", 1024}}),
            kProvisional);
  DisplayInfo zero = Get("DUMMY0");
  EXPECT_EQ(zero.width, 1280);
  EXPECT_EQ(zero.height, 1024);
  EXPECT_EQ(Origins(), (std::vector<std::pair<int, int>>{{0, 0}, {1280, 0}, {2560, 0}}));
  // One second short of the limit the change must still stand; the next second reverts it.
  main_.Advance(14s);
  EXPECT_EQ(Get("DUMMY0").width, 1280);
  main_.Advance(1s);
  EXPECT_EQ(Get("DUMMY0").width, 1920) << "not kept: back as it was";
  EXPECT_EQ(Origins(), (std::vector<std::pair<int, int>>{{0, 0}, {1920, 0}, {3200, 0}}));
  EXPECT_EQ(lines_.back(), "[Terminal] display change reverted (not kept within 15s)");
}

TEST_F(X11DisplayChangesTest, AnArrangementIsAppliedAndAnotherDisplayIsMadeMain) {
  // Places are relative to DUMMY0 at (0, 0). The leftmost is -1280, so everything moves right by
  // 1280: DUMMY1 lands at 0, DUMMY0 at 1280 and DUMMY2 at (1280, 1080).
  json layout = {{"displays", json::array({json{{"id", Id("DUMMY1")}, {"x", -1280}, {"y", 0}},
                                           json{{"id", Id("DUMMY2")}, {"x", 0}, {"y", 1080}}})}};
  EXPECT_EQ(changes_->SetLayout(layout), kProvisional);
  // Rebased on the main display: nothing left of or above the screen's origin.
  EXPECT_EQ(Origins(), (std::vector<std::pair<int, int>>{{1280, 0}, {0, 0}, {1280, 1080}}));
  EXPECT_EQ(displays_->MainDisplay(), ids_["DUMMY0"]) << "X moved it right; it stays main";
  changes_->Keep();
  // Past the 15 seconds, to show that Keep() stopped the revert.
  main_.Advance(20s);
  EXPECT_EQ(Origins(), (std::vector<std::pair<int, int>>{{1280, 0}, {0, 0}, {1280, 1080}}));
  // Another display made main: the arrangement turns around it.
  EXPECT_EQ(changes_->SetDisplay(json{{"id", Id("DUMMY2")}, {"primary", true}}), kProvisional);
  EXPECT_EQ(displays_->MainDisplay(), ids_["DUMMY2"]);
  // Seen from DUMMY2 at the origin, DUMMY0 is at (0, -1080) and DUMMY1 at (-1280, -1080). Moving
  // all of them right by 1280 and down by 1080 gives the same places again.
  EXPECT_EQ(Origins(), (std::vector<std::pair<int, int>>{{1280, 0}, {0, 0}, {1280, 1080}}))
      << "the places stay as they were";
}

TEST_F(X11DisplayChangesTest, AnOutputSwitchedOffKeepsASizeAndStaysOutOfTheArrangement) {
  ASSERT_TRUE(Xrandr(d_, "--output DUMMY2 --off"));
  DisplayInfo off = Get("DUMMY2");
  EXPECT_FALSE(off.active);
  // An output that is off has no CRTC to read a size from, so X11Displays takes its preferred
  // mode, or the first in its list.
  EXPECT_GT(off.width, 0) << "the size it would show at, not 0x0";
  EXPECT_GT(off.height, 0);
  json layout = {{"displays", json::array({json{{"id", Id("DUMMY1")}, {"x", 0}, {"y", 1080}}})}};
  EXPECT_EQ(changes_->SetLayout(layout), kProvisional);
  EXPECT_EQ(Get("DUMMY1").y, 1080);
  EXPECT_FALSE(Get("DUMMY2").active) << "arranging the others leaves it off";
  changes_->Keep();
}

TEST_F(X11DisplayChangesTest, TheThreeTopologies) {
  // A mirror takes its master's place, and a mode of its own with the master's size.
  EXPECT_EQ(changes_->SetTopology("duplicate"), kProvisional);
  for (const char* name : {"DUMMY1", "DUMMY2"}) {
    DisplayInfo info = Get(name);
    EXPECT_EQ(info.mirrors, ids_["DUMMY0"]) << name;
    EXPECT_EQ(info.width, 1920) << name << " shows the main display at its size";
  }
  EXPECT_EQ(changes_->SetTopology("extend"), kProvisional);
  EXPECT_EQ(Get("DUMMY1").mirrors, 0u);
  EXPECT_EQ(Get("DUMMY2").mirrors, 0u);
  EXPECT_NE(Get("DUMMY1").x, Get("DUMMY2").x) << "each a place of its own";
  // The other outputs are not switched off: they mirror the chosen one, so "only" reads back as
  // mirrors of DUMMY2.
  EXPECT_EQ(changes_->SetTopology("only:" + Id("DUMMY2")), kProvisional);
  EXPECT_EQ(Get("DUMMY0").mirrors, ids_["DUMMY2"]);
  EXPECT_EQ(Get("DUMMY1").mirrors, ids_["DUMMY2"]);
  EXPECT_EQ(changes_->OnlyOn(), std::optional<uint32_t>(ids_["DUMMY2"]));
  // Everything since the first unconfirmed change goes back at once.
  EXPECT_EQ(changes_->Revert("asked"), json({{"ok", true}}));
  EXPECT_EQ(Origins(), (std::vector<std::pair<int, int>>{{0, 0}, {1920, 0}, {3200, 0}}));
  for (const char* name : {"DUMMY0", "DUMMY1", "DUMMY2"})
    EXPECT_EQ(Get(name).mirrors, 0u) << name;
}

TEST_F(X11DisplayChangesTest, ARestoreTheServerCannotMakeAnswersFailed) {
  // DUMMY1 on a mode of its own (no other mode has its timing)...
  ASSERT_TRUE(Xrandr(d_, "--newmode 1280x720_u 80.00 1280 1344 1472 1664 720 723 728 748"));
  // This mode has the size of 1280x720_t but runs at 80 MHz / (1664 x 748), about 64.27 Hz. When a
  // rate is asked for, X11Displays accepts a mode only within 0.01 Hz, so the one at 59.86 Hz
  // cannot replace it.
  ASSERT_TRUE(Xrandr(d_, "--addmode DUMMY1 1280x720_u"));
  ASSERT_TRUE(Xrandr(d_, "--output DUMMY1 --mode 1280x720_u"));
  EXPECT_EQ(changes_->SetDisplay(json{{"id", Id("DUMMY1")}, {"width", 1920}, {"height", 1080}}),
            kProvisional);
  // ...which goes away before the revert.
  ASSERT_TRUE(Xrandr(d_, "--delmode DUMMY1 1280x720_u"));
  EXPECT_EQ(changes_->Revert("asked"), json({{"ok", false}, {"error", "failed"}}));
  EXPECT_EQ(lines_.back(), "[Terminal] display change reverted (asked) \u2014 the restore failed");
}

TEST_F(X11DisplayChangesTest, AKeptArrangementIsAppliedAgainOnAServerThatStartsWithoutIt) {
  LogFn log = [this](std::string_view line, std::optional<CSLevel>) { lines_.emplace_back(line); };
  EXPECT_EQ(changes_->SetDisplay(json{{"id", Id("DUMMY0")}, {"width", 1280}, {"height", 1024}}),
            kProvisional);
  changes_->Keep();
  // Puts the outputs back behind the back of changes_, while settings_ keeps the saved layout, as
  // after a restart.
  ASSERT_TRUE(StartArrangement()); // as the server starts next time
  ASSERT_EQ(Get("DUMMY0").width, 1920);
  EXPECT_TRUE(RestoreDisplayLayout(*displays_, settings_, log));
  EXPECT_EQ(Get("DUMMY0").width, 1280);
  EXPECT_EQ(Origins(), (std::vector<std::pair<int, int>>{{0, 0}, {1280, 0}, {2560, 0}}));

  EXPECT_EQ(changes_->SetTopology("only:" + Id("DUMMY1")), kProvisional);
  changes_->Keep();
  ASSERT_TRUE(StartArrangement());
  ASSERT_EQ(Get("DUMMY0").mirrors, 0u);
  // The second kept change is the one that comes back, mirrors included.
  EXPECT_TRUE(RestoreDisplayLayout(*displays_, settings_, log));
  EXPECT_EQ(Get("DUMMY0").mirrors, ids_["DUMMY1"]);
  EXPECT_EQ(Get("DUMMY2").mirrors, ids_["DUMMY1"]);
  EXPECT_EQ(Get("DUMMY1").mirrors, 0u);
  EXPECT_EQ(lines_.back(), "[Terminal] saved display layout applied");
  // With nothing left to change it returns false, so the result tells whether a layout was applied
  // and not whether one is saved.
  EXPECT_FALSE(RestoreDisplayLayout(*displays_, settings_, log)) << "already in force";
}

TEST_F(X11DisplayChangesTest, UnusableRequestsChangeNothing) {
  const auto before = Origins();
  // No output has a mode of 1234x567, and the nearest one is not taken instead.
  EXPECT_EQ(changes_->SetDisplay(json{{"id", Id("DUMMY1")}, {"width", 1234}, {"height", 567}}),
            json({{"ok", false}, {"error", "unsupported_mode"}}));
  DisplayConfiguration far;
  // Given straight to X11Displays, without DisplayChanges in between. X positions are limited to
  // 32767 there, so planning fails and BadMatch is returned before any output is touched.
  far.origins[ids_["DUMMY1"]] = LayoutPoint{1e12, 0};
  EXPECT_EQ(displays_->Apply(far).code, BadMatch) << "no X position that far out";
  EXPECT_EQ(Origins(), before);
}

} // namespace
