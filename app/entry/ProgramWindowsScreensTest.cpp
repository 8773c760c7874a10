// The program's stream windows over two screens, one stream window each: input in a
// per-monitor window, the retina default from the screens attached at start, and each window's
// views, connecting card and menu tab sampler as windows and views come and go.

#include "app/entry/testing/ProgramWindowsFixture.h"
#include "platform/screen/testing/FakeScreenProvider.h"

#include <gtest/gtest.h>

// After gtest: Xlib defines macros (None, Bool) that collide with its names.
#include <gdk/gdkx.h>
#include <gtk/gtk.h>

namespace Quorvane::Entry::Testing {
namespace ProgramWindowsScreensTestLocal {
namespace {

using Platform::Testing::RunUntil;

// Two screens side by side over the one X screen (GDK 3 shows a RandR split without outputs as one
// monitor), each with a stream window of its own.
class ProgramWindowsTwoScreensTest : public ProgramWindowsTest {
protected:
  void Configure() override {
    Platform::Screen left, right;
    left.frame = left.workArea = {0, 0, 960, 1080};
    right.frame = right.workArea = {960, 0, 960, 1080};
    twoScreens.screens = {left, right};
    screenSource = &twoScreens;
    settings.Set("useAllScreens", true);
  }
  // The X id of the per-monitor window with this title.
  static uint64_t HeadXid(const std::string& title) {
    uint64_t xid = 0;
    GList* list = gtk_window_list_toplevels();
    for (GList* l = list; l; l = l->next) {
      const char* t = gtk_window_get_title(GTK_WINDOW(l->data));
      GdkWindow* gdk = gtk_widget_get_window(GTK_WIDGET(l->data));
      if (t && title == t && gdk)
        xid = gdk_x11_window_get_xid(gdk);
    }
    g_list_free(list);
    return xid;
  }
  // Whether the X server has mapped the per-monitor window with this title (its map reported
  // back), so a pointer moved into it is the window's.
  static bool HeadMapped(const std::string& title) {
    bool mapped = false;
    GList* list = gtk_window_list_toplevels();
    for (GList* l = list; l; l = l->next) {
      const char* t = gtk_window_get_title(GTK_WINDOW(l->data));
      GdkWindow* gdk = gtk_widget_get_window(GTK_WIDGET(l->data));
      if (t && title == t && gdk)
        mapped = !(gdk_window_get_state(gdk) & GDK_WINDOW_STATE_WITHDRAWN);
    }
    g_list_free(list);
    return mapped;
  }
  Platform::FakeScreenProvider twoScreens;
};

TEST_F(ProgramWindowsTwoScreensTest, PointerMovesAndKeysInAPerMonitorWindowReachTheLink) {
  auto& link = ConnectUp();
  ASSERT_TRUE(RunUntil([&] { return program->GetWindows()->PerMonitorWindows().size() == 2; }));
  // The heads draw the session's pictures: the first of them shows the stream (the main view
  // draws none while every screen has its window).
  EXPECT_FALSE(window->FirstFrameShown());
  EXPECT_EQ(program->PerMonitorWindowCount(), 2u);
  // Its placeholder's going is the word that the pointer over that screen reaches the machine
  // (the two-screen journey moves on it): said once the session shows its stream, with the
  // windows brought forward, not before.
  std::optional<bool> streamShownAtTheWord;
  onLine = [&](std::string_view line) {
    if (line.starts_with("[StreamWindow] mon 1 shows its first picture"))
      streamShownAtTheWord = manager->CurrentStatus().videoVisible;
  };
  program->HeadFirstFrame(1);
  onLine = nullptr;
  EXPECT_EQ(streamShownAtTheWord, std::optional<bool>(true));
  EXPECT_TRUE(window->FirstFrameShown());
  EXPECT_TRUE(manager->CurrentStatus().videoVisible);
  EXPECT_EQ(shownFirstFrames, 1);
  // Mapped from the start: the windows were named by their X ids before they were shown.
  const auto renderers = program->RendererCounters();
  EXPECT_EQ(renderers.size(), 2u);
  for (const auto& [monitor, ref] : program->GetWindows()->PerMonitorWindows())
    program->GetWindows()->MarkMonitorFrameSeen(monitor); // the placeholder goes
  if (!g_find_program_in_path("xdotool"))
    GTEST_SKIP() << "xdotool missing";
  program->GetWindows()->BringStreamWindowsToFront();
  const std::string title = "Quorvane \u2014 Monitor 2";
  ASSERT_TRUE(RunUntil([&] { return HeadXid(title) != 0; }));
  const std::string xid = std::to_string(HeadXid(title));
  ASSERT_TRUE(RunUntil([&] { return HeadMapped(title); }))
      << "the second screen's window never mapped";
  const size_t before = InputMessages(link);
  const size_t recordsBefore = InputRecords(link).size();
  ASSERT_TRUE(RunTool({"xdotool", "mousemove", "--window", xid, "100", "100"}));
  ASSERT_TRUE(RunTool({"xdotool", "mousemove", "--window", xid, "300", "250"}));
  EXPECT_TRUE(RunUntil([&] { return InputMessages(link) > before; }))
      << "a pointer move in the second screen's window sent nothing";
  // Positions move further right and down as the pointer goes. (This fake session was told no
  // monitor arrangement by the machine, so where on the machine's desktop the window lands is not
  // checked here.)
  constexpr uint8_t kMove = 1, kButton = 2, kScroll = 3;
  auto moves = [&] {
    std::vector<Stream::QuorvaneInputEvent> out;
    const auto records = InputRecords(link);
    for (size_t i = recordsBefore; i < records.size(); ++i)
      if (records[i].type == kMove)
        out.push_back(records[i]);
    return out;
  };
  ASSERT_TRUE(RunUntil([&] { return moves().size() >= 2; }));
  const auto first = moves().front(), last = moves().back();
  EXPECT_GT(last.x, first.x);
  EXPECT_GT(last.y, first.y);
  // Left, right and the back button pressed and let go, and the wheel both ways, at that place.
  for (const char* button : {"1", "3", "8", "4", "5"})
    ASSERT_TRUE(RunTool({"xdotool", "click", button}));
  const std::vector<Stream::QuorvaneInputEvent> want = {
      {kButton, 0x01, last.x, last.y, 1},   {kButton, 0x00, last.x, last.y, 0x101},
      {kButton, 0x02, last.x, last.y, 2},   {kButton, 0x00, last.x, last.y, 0x102},
      {kButton, 0x08, last.x, last.y, 4},   {kButton, 0x00, last.x, last.y, 0x104},
      {kScroll, 0x00, last.x, last.y, 120}, {kScroll, 0x00, last.x, last.y, 0x10000 - 120}};
  auto clicked = [&] {
    std::vector<Stream::QuorvaneInputEvent> out;
    const auto records = InputRecords(link);
    for (size_t i = recordsBefore; i < records.size(); ++i)
      if (records[i].type == kButton || records[i].type == kScroll)
        out.push_back(records[i]);
    return out;
  };
  EXPECT_TRUE(RunUntil([&] { return clicked() == want; }))
      << clicked().size() << " button and wheel records, " << want.size() << " wanted";

  // The window is known for what it is: a per-monitor window in kiosk full screen, so that the
  // minimise shortcut acts in it as in the main window.
  auto* host = program->InputHost();
  ASSERT_NE(host, nullptr);
  EXPECT_TRUE(host->KioskFullscreen(HeadXid(title)));
  EXPECT_EQ(host->WindowIdentifier(HeadXid(title)), "quorvane.stream.head");
  GdkWindow* mainGdk = gtk_widget_get_window(window->Widget());
  EXPECT_EQ(host->WindowIdentifier(gdk_x11_window_get_xid(mainGdk)), "quorvane.stream.surface");
  EXPECT_FALSE(host->KioskFullscreen(gdk_x11_window_get_xid(mainGdk)));

  ASSERT_TRUE(RunTool({"xdotool", "windowfocus", "--sync", xid}));
  ASSERT_TRUE(RunUntil([&] { return program->Input()->HasFocus(); }));
  // The keyboard is captured on the window that has it (the main one is hidden, and a grab on it
  // cannot be made), so the desktop's own shortcuts reach the machine here too.
  EXPECT_TRUE(RunUntil([&] { return program->Input()->CaptureInstalled(); }));
  EXPECT_TRUE(std::none_of(lines.begin(), lines.end(), [](const std::string& l) {
    return l.starts_with("[InputHandler] WARNING: Failed to take the keyboard grab");
  }));
  const size_t beforeKey = InputMessages(link);
  ASSERT_TRUE(RunTool({"xdotool", "key", "a"}));
  EXPECT_TRUE(RunUntil([&] { return InputMessages(link) > beforeKey; }))
      << "a key in the second screen's window sent nothing";
}

// The retina option's default: on when a screen attached at start is scaled, else off, and a
// stored choice either way. The controller reads it while it is being made, before the stream
// windows are bound to it.
struct RetinaCase {
  const char* name;
  double scale;
  std::optional<bool> stored;
  bool want;
};

class ProgramWindowsRetinaTest : public ProgramWindowsTest,
                                 public ::testing::WithParamInterface<RetinaCase> {
protected:
  void Configure() override {
    Platform::Screen left, right;
    left.frame = left.workArea = {0, 0, 960, 1080};
    right.frame = right.workArea = {960, 0, 960, 1080};
    right.scale = GetParam().scale;
    screens.screens = {left, right};
    screenSource = &screens;
    if (GetParam().stored)
      settings.Set("retinaEnabled", *GetParam().stored);
  }
  Platform::FakeScreenProvider screens;
};

TEST_P(ProgramWindowsRetinaTest, TheDefaultFollowsTheScreensAttachedAtStart) {
  EXPECT_EQ(features->options.RetinaEnabled(), GetParam().want);
}

INSTANTIATE_TEST_SUITE_P(Screens, ProgramWindowsRetinaTest,
                         ::testing::Values(RetinaCase{"Unscaled", 1, std::nullopt, false},
                                           RetinaCase{"Scaled", 2, std::nullopt, true},
                                           RetinaCase{"Fractional", 1.5, std::nullopt, true},
                                           RetinaCase{"StoredOff", 2, false, false},
                                           RetinaCase{"StoredOn", 1, true, true}),
                         [](const auto& info) { return std::string(info.param.name); });

class ProgramWindowsTwoScreensOverlaysTest : public ProgramWindowsTwoScreensTest {
protected:
  void BeforeBind() override {
    Overlay::StreamOverlays::Environment env{
        .main = &main,
        .tenantTab = &tenantTab,
        .manager = manager,
        .features = *features,
        .perMonitorWindows = [this] { return program->PerMonitorWindowCount(); },
        .health = health.Get(),
        .revealMenu = [] { return false; },
        .optionalAnimationClock = [] { return 500.0; },
        .log = [](std::string_view) {}};
    program->SetOverlays(std::make_unique<Overlay::StreamOverlays>(std::move(env), inputHold));
  }
};

// Each per-monitor window has its views, and the connecting card until its first picture.
TEST_F(ProgramWindowsTwoScreensOverlaysTest, EachScreensWindowHasItsViewsAndConnectingCard) {
  ConnectUp();
  ASSERT_TRUE(RunUntil([&] { return program->GetWindows()->PerMonitorWindows().size() == 2; }));
  auto* overlays = program->Overlays();
  for (uint8_t monitor : {0, 1}) {
    auto* head = overlays->HeadArea(monitor);
    ASSERT_NE(head, nullptr) << int(monitor);
    EXPECT_NE(overlays->ConnectingArea(monitor), nullptr) << int(monitor);
    EXPECT_NE(overlays->ConnectingArea(monitor)->GetScene().Find("connecting"), nullptr);
  }
  // Each head draws its own monitor's HUD.
  manager->SetHudMode(Stream::StreamManager::HudMode::simple);
  EXPECT_NE(overlays->HeadArea(1)->GetScene().Find("hud"), nullptr);
  for (const auto& [monitor, ref] : program->GetWindows()->PerMonitorWindows())
    program->GetWindows()->MarkMonitorFrameSeen(monitor); // the placeholders go
  EXPECT_TRUE(RunUntil([&] {
    return !overlays->ConnectingArea(0) && !overlays->ConnectingArea(1);
  })) << "the connecting cards outlived their placeholders";
  EXPECT_NE(overlays->HeadArea(0), nullptr);
}

// A per-monitor window that closes takes its menu tab's sampler with it: pictures still drawn
// for that monitor are no longer looked at, and none is kept for a tab that is gone.
TEST_F(ProgramWindowsTwoScreensOverlaysTest, AClosedScreensWindowLeavesNoTabSamplerBehind) {
  ConnectUp();
  ASSERT_TRUE(RunUntil([&] { return program->GetWindows()->PerMonitorWindows().size() == 2; }));
  auto* overlays = program->Overlays();
  const auto& pictures = overlays->Pictures();
  ASSERT_NE(overlays->HeadArea(1), nullptr);
  EXPECT_TRUE(pictures->Knows(0));
  EXPECT_TRUE(pictures->Knows(1));
  program->SetUseAllScreens(false);
  ASSERT_TRUE(RunUntil([&] { return program->GetWindows()->PerMonitorWindows().empty(); }));
  EXPECT_TRUE(RunUntil([&] { return !overlays->HeadArea(0) && !overlays->HeadArea(1); }));
  EXPECT_FALSE(pictures->Knows(0)) << "the closed window's tab sampler lingered";
  EXPECT_FALSE(pictures->Knows(1)) << "the closed window's tab sampler lingered";
  // Back on every screen: the new windows get samplers of their own.
  program->SetUseAllScreens(true);
  ASSERT_TRUE(RunUntil([&] { return program->GetWindows()->PerMonitorWindows().size() == 2; }));
  EXPECT_TRUE(RunUntil([&] { return overlays->HeadArea(1) != nullptr; }));
  EXPECT_TRUE(pictures->Knows(1));
}

// A newer view for a screen takes the place of the one before (whose widget then goes): the
// destroy of the older widget leaves the newer view and its tab sampler alone.
TEST_F(ProgramWindowsTwoScreensOverlaysTest, ANewerViewForAScreenKeepsItsTabSampler) {
  ConnectUp();
  ASSERT_TRUE(RunUntil([&] { return program->GetWindows()->PerMonitorWindows().size() == 2; }));
  auto* overlays = program->Overlays();
  const auto& pictures = overlays->Pictures();
  ASSERT_NE(overlays->HeadArea(1), nullptr);
  GtkWidget* older = overlays->HeadArea(1)->Widget();
  GtkWidget* newer = program->WindowSystem().factories.overlay(1);
  ASSERT_NE(newer, nullptr);
  ASSERT_NE(newer, older);
  while (g_main_context_iteration(nullptr, FALSE)) { // any drop posted meanwhile runs
  }
  ASSERT_NE(overlays->HeadArea(1), nullptr) << "the older widget's end took the newer view";
  EXPECT_EQ(overlays->HeadArea(1)->Widget(), newer);
  EXPECT_TRUE(pictures->Knows(1)) << "the older widget's end took the newer view's tab sampler";
  EXPECT_TRUE(pictures->Knows(0));
}

// The views may go before the windows (the program lets them go first at quit): a connecting
// card that went leaves the window system a placeholder it can still take away.
TEST_F(ProgramWindowsTwoScreensOverlaysTest, TheViewsGoingFirstLeaveThePlaceholdersValid) {
  ConnectUp();
  ASSERT_TRUE(RunUntil([&] { return program->GetWindows()->PerMonitorWindows().size() == 2; }));
  ASSERT_NE(program->Overlays()->ConnectingArea(0), nullptr);
  int criticals = 0;
  const guint handler = g_log_set_handler(
      "Gtk", G_LOG_LEVEL_CRITICAL,
      [](const gchar*, GLogLevelFlags, const gchar*, gpointer count) {
        ++*static_cast<int*>(count);
      },
      &criticals);
  program->SetOverlays(nullptr);
  for (const auto& [monitor, ref] : program->GetWindows()->PerMonitorWindows())
    program->GetWindows()->MarkMonitorFrameSeen(monitor); // the placeholders go
  RunUntil([] { return false; }, 0.1);
  g_log_remove_handler("Gtk", handler);
  EXPECT_EQ(criticals, 0) << "a placeholder was destroyed after it had gone";
}

} // namespace
} // namespace ProgramWindowsScreensTestLocal
} // namespace Quorvane::Entry::Testing
