// The program's stream windows on a real X server: the plain window found by its tag, a click
// into the view reaching the session's link as an input message, the controller's HUD push shown
// over the view and taken away again, and the other neighbours' hooks handed on.

#include "app/entry/testing/ProgramWindowsFixture.h"

#include <gtest/gtest.h>

// After gtest: Xlib defines macros (None, Bool) that collide with its names.
#include <gdk/gdkx.h>
#include <gtk/gtk.h>

// libxkbcommon-x11 copies the server's atom names with strndup; strict string checks read past
// their ends (the names are not NUL-terminated), a false report inside the library.
extern "C" __attribute__((visibility("default"), used)) const char* __asan_default_suppressions() {
  return "interceptor_via_lib:libxkbcommon-x11.so\n";
}

namespace Quorvane::Entry::Testing {
namespace ProgramWindowsTestLocal {
namespace {

using Platform::Testing::RunUntil;

TEST_F(ProgramWindowsTest, TheStreamWindowsFindThePlainWindowAndInputReachesTheLink) {
  ASSERT_NE(program->GetWindows(), nullptr);
  EXPECT_TRUE(program->GetWindows()->StreamWindowShownWindowed());
  ASSERT_NE(program->Input(), nullptr);
  // The main view's renderer is monitor 0's while no screen has a window of its own.
  const auto renderers = program->RendererCounters();
  EXPECT_EQ(renderers.size(), 1u);
  EXPECT_EQ(renderers.count(0), 1u);
  auto& link = ConnectUp();
  EXPECT_EQ(InputMessages(link), 0u);
  if (!g_find_program_in_path("xdotool"))
    GTEST_SKIP() << "xdotool missing";
  GdkWindow* gdk = gtk_widget_get_window(window->Widget());
  const std::string xid = std::to_string(gdk_x11_window_get_xid(gdk));
  ASSERT_TRUE(RunTool({"xdotool", "mousemove", "--window", xid, "200", "200"}));
  ASSERT_TRUE(RunTool({"xdotool", "click", "1"}));
  EXPECT_TRUE(RunUntil([&] { return InputMessages(link) > 0; }))
      << "no input message; the log has " << lines.size() << " lines";

  // The keyboard: the stream window takes it once focused, and a key goes to the machine.
  ASSERT_TRUE(RunTool({"xdotool", "windowfocus", "--sync", xid}));
  ASSERT_TRUE(RunUntil([&] { return program->Input()->HasFocus(); }));
  const size_t beforeKey = InputMessages(link);
  ASSERT_TRUE(RunTool({"xdotool", "key", "a"}));
  EXPECT_TRUE(RunUntil([&] { return InputMessages(link) > beforeKey; }));
}

// A frame rate chosen for the session is announced with the layout at the size last asked for,
// under its own reason; the layout itself is unchanged, so it is not sent again.
TEST_F(ProgramWindowsTest, AChosenFrameRateIsAnnouncedAsARefreshOfTheLayout) {
  ConnectUp();
  auto has = [&](const std::string& prefix) {
    return std::any_of(lines.begin(), lines.end(),
                       [&](const std::string& l) { return l.rfind(prefix, 0) == 0; });
  };
  ASSERT_TRUE(RunUntil([&] { return has("[StreamManager] Sent CLIENT_MONITORS [1]"); }));
  features->options.SetDisplayRefresh(50, false);
  EXPECT_TRUE(RunUntil([&] {
    return has("[StreamManager] CLIENT_MONITORS unchanged, not re-sending (refresh 50Hz)");
  }));
}

// The HUD's developer panel is sized from the main window's content height, measured when the
// HUD first builds and again when the window changes size.
TEST_F(ProgramWindowsTest, TheHudMeasuresTheWindowItIsShownIn) {
  ConnectUp();
  auto logged = [&](const std::string& prefix) {
    return std::any_of(lines.begin(), lines.end(),
                       [&](const std::string& l) { return l.rfind(prefix, 0) == 0; });
  };
  EXPECT_FALSE(logged("[HUD] viewport content height = "));
  manager->SetHudMode(Stream::StreamManager::HudMode::dev);
  const int height = gtk_widget_get_allocated_height(window->Widget());
  const auto line = [](int h) {
    const int margin = std::clamp(h - 214, 8, 40);
    return "[HUD] viewport content height = " + std::to_string(h) + " \u2192 developer panel " +
           std::to_string(std::clamp(h - margin - 14, 200, 720));
  };
  EXPECT_TRUE(RunUntil([&] { return logged(line(height)); }));
  gtk_window_resize(GTK_WINDOW(window->Widget()), 900, 500);
  EXPECT_TRUE(RunUntil([&] {
    return gtk_widget_get_allocated_height(window->Widget()) != height &&
           logged(line(gtk_widget_get_allocated_height(window->Widget())));
  }));
}

TEST_F(ProgramWindowsTest, TheControllersHudPushIsShownOverTheViewAndGoesWithTheHud) {
  ConnectUp();
  GtkWidget* label = HudLabel();
  ASSERT_NE(label, nullptr);
  EXPECT_FALSE(gtk_widget_get_visible(label));
  manager->SetHudMode(Stream::StreamManager::HudMode::simple);
  ASSERT_FALSE(program->MainHudText().empty());
  EXPECT_EQ(program->MainHudText(), gtk_label_get_text(GTK_LABEL(label)));
  EXPECT_TRUE(gtk_widget_get_visible(label));
  EXPECT_TRUE(program->Input()->hudVisible);
  // The countdown comes from the controller's HUD lifetime (the push itself does not carry it).
  manager->SetHudMode(Stream::StreamManager::HudMode::dev);
  EXPECT_NE(program->MainHudText().find("closes in "), std::string::npos) << program->MainHudText();
  manager->SetHudMode(Stream::StreamManager::HudMode::off);
  EXPECT_TRUE(program->MainHudText().empty());
  EXPECT_FALSE(gtk_widget_get_visible(label));
  EXPECT_FALSE(program->Input()->hudVisible);
}

TEST_F(ProgramWindowsTest, SuperF3CopiesTheShownHudWithItsEvents) {
  auto& link = ConnectUp();
  if (!g_find_program_in_path("xdotool"))
    GTEST_SKIP() << "xdotool missing";
  GdkWindow* gdk = gtk_widget_get_window(window->Widget());
  const std::string xid = std::to_string(gdk_x11_window_get_xid(gdk));
  ASSERT_TRUE(RunTool({"xdotool", "windowfocus", "--sync", xid}));
  ASSERT_TRUE(RunUntil([&] { return program->Input()->HasFocus(); }));
  // With the HUD off the keys are the machine's: nothing is copied. F3's release reaching the
  // machine (scan code 0x3D) shows the chord handled.
  const size_t before = InputRecords(link).size();
  ASSERT_TRUE(RunTool({"xdotool", "key", "super+F3"}));
  EXPECT_TRUE(RunUntil([&] {
    const auto records = InputRecords(link);
    return std::any_of(records.begin() + static_cast<std::ptrdiff_t>(before), records.end(),
                       [](const Stream::QuorvaneInputEvent& r) {
                         return r.type == Channels::InputRecordType::key && r.y == 0x3D &&
                                (r.flags & Channels::WireKeyFlags::release) != 0;
                       });
  })) << "the machine did not get the keys";
  EXPECT_TRUE(copied.empty());

  manager->SetHudMode(Stream::StreamManager::HudMode::dev);
  for (int i = 0; i < 30; ++i)
    static_cast<Windows::HudSamplerBridge*>(program->HudSampler())
        ->Model()
        .RecordEvent("K" + std::to_string(i), "TOK", "e" + std::to_string(i), Hud::HudGrade::ok, 0);
  ASSERT_TRUE(RunTool({"xdotool", "key", "super+F3"}));
  ASSERT_TRUE(RunUntil([&] { return !copied.empty(); })) << "the copy command copied nothing";
  const std::string& text = copied.back();
  EXPECT_NE(text.find("\nEVENTS  "), std::string::npos) << text;
  // All the events, not the dozen the HUD on screen shows.
  EXPECT_NE(text.find("  e0\n"), std::string::npos) << text;
  EXPECT_NE(text.find("  e29\n"), std::string::npos) << text;
}

// Kiosk full screen of the main window reaches the renderer of its view (monitor 0's), both ways.
TEST_F(ProgramWindowsTest, TheMainViewsRendererFollowsKioskFullScreen) {
  ConnectUp();
  ASSERT_TRUE(RunUntil([&] { return window->View() && window->View()->Renderer(); }));
  const auto& renderer = window->View()->Renderer();
  EXPECT_FALSE(renderer->Fullscreen());
  program->ToggleFullScreen();
  // Entered once the window covers the screen; the layout sent last is the view's final size
  // across the screen (even sizes: an odd one goes up by one), not the window's earlier one.
  EXPECT_TRUE(RunUntil([&] { return renderer->Fullscreen(); }));
  GdkRectangle screen;
  gdk_monitor_get_geometry(gdk_display_get_monitor(gdk_display_get_default(), 0), &screen);
  const int scale = gtk_widget_get_scale_factor(window->Widget());
  std::string last, want;
  const auto settled = [&] {
    for (const auto& l : lines)
      if (l.rfind("[StreamManager] Sent CLIENT_MONITORS [1]: ", 0) == 0)
        last = l;
    auto view = window->DrawableSize();
    if (!view || view->first != screen.width * scale)
      return false;
    want = ": 0:" + std::to_string(view->first + view->first % 2) + "x" +
           std::to_string(view->second + view->second % 2) + "@";
    return last.find(want) != std::string::npos;
  };
  EXPECT_TRUE(RunUntil(settled)) << last << " wanted " << want;
  program->ToggleFullScreen();
  EXPECT_FALSE(renderer->Fullscreen());
}

// The menu's Minimise over a full-screen stream closes the in-stream settings panel first: a
// panel left open would float alone over the desktop once the stream windows are down.
TEST_F(ProgramWindowsTest, MinimisingTheFullScreenStreamClosesTheSettingsPanel) {
  EXPECT_FALSE(program->MinimiseAllFullScreen());
  EXPECT_EQ(panelCloses, 0);
  program->ToggleFullScreen();
  ASSERT_TRUE(RunUntil([&] { return fullScreenChanges == 1; }));
  EXPECT_TRUE(program->MinimiseAllFullScreen());
  EXPECT_EQ(panelCloses, 1);
}

TEST_F(ProgramWindowsTest, TheMenusCommandsGoThroughTheStreamWindows) {
  GtkWidget* w = window->Widget();
  EXPECT_FALSE(program->AnyFullScreen());
  program->ToggleFullScreen();
  EXPECT_TRUE(program->AnyFullScreen());
  EXPECT_FALSE(gtk_window_get_decorated(GTK_WINDOW(w)));
  // Told once the window covers its screen.
  EXPECT_TRUE(RunUntil([&] { return fullScreenChanges == 1; }));
  program->ToggleFullScreen();
  EXPECT_FALSE(program->AnyFullScreen());
  EXPECT_TRUE(gtk_window_get_decorated(GTK_WINDOW(w)));
  EXPECT_EQ(fullScreenChanges, 2);

  // The user's switch is stored; asking for all screens with one screen reverts unstored.
  program->SetUseAllScreens(false);
  EXPECT_FALSE(features->options.UseAllScreens());
  EXPECT_EQ(settings.Get("useAllScreens"), std::optional<nlohmann::json>(false));
  program->SetUseAllScreens(true);
  EXPECT_FALSE(features->options.UseAllScreens());
  EXPECT_EQ(settings.Get("useAllScreens"), std::optional<nlohmann::json>(false));
}

// The input's questions are answered from the session, the local overlay flag and the shell's
// panel, and the controller's keyboard mode names the layout the input follows.
TEST_F(ProgramWindowsTest, TheInputsHooksAnswerFromTheSessionTheOverlayAndThePanel) {
  auto* host = program->InputHost();
  ASSERT_NE(host, nullptr);
  EXPECT_FALSE(host->InputSuspendedForJoin());
  features->join.OnJoinWait(30, 9);
  EXPECT_TRUE(host->InputSuspendedForJoin());
  features->join.OnJoinWait(0, 9);
  EXPECT_FALSE(host->LocalOverlayActive());
  inputHold.SetOverlayHover(true);
  EXPECT_TRUE(host->LocalOverlayActive());
  inputHold.SetOverlayHover(false);
  // The focused panel holds the input while the pointer passes over an overlay and leaves it.
  inputHold.SetPanelFocus(true);
  Overlay::OverlayHover hover(inputHold);
  hover.Set("menuTab", true);
  hover.Set("menuTab", false);
  EXPECT_TRUE(host->LocalOverlayActive()) << "a hover ending let go of the panel's hold";
  inputHold.SetPanelFocus(false);
  EXPECT_FALSE(host->LocalOverlayActive());
  EXPECT_FALSE(host->AppShellExists());
  EXPECT_FALSE(host->SettingsPanelVisible());
  shellExists = panelVisible = true;
  EXPECT_TRUE(host->AppShellExists());
  EXPECT_TRUE(host->SettingsPanelVisible());
  host->OpenSettingsPanel();
  host->CloseSettingsPanel();
  EXPECT_EQ(panelOpens, 1);
  EXPECT_EQ(panelCloses, 1);

  ASSERT_NE(program->Keyboard(), nullptr);
  const std::string source = program->Keyboard()->LayoutSource().SourceId();
  EXPECT_EQ(program->SessionInput().KeyboardLayoutSourceId(), source);
  EXPECT_FALSE(source.empty()) << "the X server's layout has a name";
  features->options.SetPositionalKeys(false);
  EXPECT_NE(features->statistics.KeyboardModeLabel(), "bound \u00b7 ?");
}

// The machine's notices reach the program's own input handler and quit path: the text focus,
// the input's presence in the controller's log, and the terminate command.
TEST_F(ProgramWindowsTest, TheMachinesTextFocusAndTerminateReachTheProgramsInputAndQuitPath) {
  ASSERT_NE(program->Input(), nullptr);
  ConnectUp();
  EXPECT_TRUE(std::find(lines.begin(), lines.end(),
                        "[StreamManager] transport->inputHandler bridge: ih=live") != lines.end());
  constexpr uint16_t kHostTextFocus = 34, kForceDisconnect = 16;
  manager->OnCommand({kHostTextFocus, 1, 0, 0});
  EXPECT_TRUE(RunUntil([&] { return program->Input()->hostTextFocus; }));
  manager->OnCommand({kHostTextFocus, 0, 0, 0});
  EXPECT_TRUE(RunUntil([&] { return !program->Input()->hostTextFocus; }));
  manager->OnCommand({kForceDisconnect, 0, 0, 0});
  EXPECT_TRUE(RunUntil([&] { return terminations > 0; }));
  EXPECT_EQ(terminations, 1);
}

// The first-run walkthrough opens the settings panel once the shell exists, unless the user has
// seen it or the panel shows already; opening it stores that it was seen.
TEST_F(ProgramWindowsTest, TheWalkthroughOpensThePanelOnlyOnAFirstRun) {
  struct Case {
    const char* name;
    bool shell, panelShowing, seen;
    bool opens;
  } cases[] = {
      {"first run", true, false, false, true},
      {"seen in an earlier run", true, false, true, false},
      {"the panel is showing", true, true, false, false},
      {"no shell yet", false, false, false, false},
  };
  for (const auto& c : cases) {
    shellExists = c.shell;
    panelVisible = c.panelShowing;
    settings.Remove("quorvane.ui.walkthroughSeen");
    if (c.seen)
      settings.Set("quorvane.ui.walkthroughSeen", true);
    panelOpens = 0;
    program->SessionApp().ConsiderWalkthrough();
    EXPECT_EQ(panelOpens, c.opens ? 1 : 0) << c.name;
    EXPECT_EQ(settings.GetBool("quorvane.ui.walkthroughSeen").value_or(false), c.seen || c.opens)
        << c.name;
  }
}

// The user's stored key and scroll choices, read when the input is made.
class ProgramWindowsStoredInputTest : public ProgramWindowsTest {
protected:
  void Configure() override {
    settings.Set("positionalKeys", true);
    settings.Set("invertScroll", true);
  }
};

TEST_F(ProgramWindowsStoredInputTest, TheStoredKeyAndScrollChoicesHoldFromTheStart) {
  ASSERT_NE(program->Input(), nullptr);
  ASSERT_NE(program->Keyboard(), nullptr);
  EXPECT_TRUE(program->Input()->invertScroll);
  EXPECT_TRUE(program->Keyboard()->Pipeline().positional);
  features->options.SetPositionalKeys(false);
  EXPECT_FALSE(program->Keyboard()->Pipeline().positional);
  features->options.SetInvertScroll(false);
  EXPECT_FALSE(program->Input()->invertScroll);
  // The machine's keyboard resync logs the keyboard's own line, which lives with the input here.
  const std::string line = program->SessionInput().KeyboardDiagnosticsLine();
  EXPECT_FALSE(line.empty());
  EXPECT_EQ(line, program->Keyboard()->DiagnosticsLine());
}

} // namespace
} // namespace ProgramWindowsTestLocal
} // namespace Quorvane::Entry::Testing
