// The program's stream windows on a real X server: the plain window found by its tag, a click
// into the view reaching the session's link as an input message, the controller's HUD push shown
// over the view and taken away again, and the other neighbours' hooks handed on.

#include "app/entry/ProgramWindows.h"
#include "app/entry/ProgramWindowsTestNeighbours.h"
#include "app/health/testing/TestNetworkHealth.h"
#include "app/ui/overlay/MenuHint.h"

#include "app/channels/InputSeams.h"
#include "app/channels/KeyboardModule.h"
#include "app/stream/session/StreamManager.h"
#include "app/stream/testing/FakeSessionLink.h"
#include "app/stream/testing/SessionStandIns.h"
#include "app/ui/overlay/OverlayHover.h"
#include "app/ui/overlay/StreamOverlays.h"
#include "app/windows/GtkWindowSystem.h"
#include "platform/core/LocalInputHold.h"
#include "platform/core/MainExecutor.h"
#include "platform/screen/ScreenProvider.h"
#include "platform/settings/Settings.h"
#include "platform/testing/MainLoopWait.h"
#include "platform/testing/XvfbDisplay.h"
#include "platform/video/VideoFrame.h"
#include "wire/StreamMessages.h"

#include <gtest/gtest.h>
extern "C" {
#include <libavutil/frame.h>
}

#include <algorithm>
#include <cstring>
#include <functional>
#include <optional>
// After gtest: Xlib defines macros (None, Bool) that collide with its names.
#include <gdk/gdkx.h>
#include <gtk/gtk.h>

// libxkbcommon-x11 copies the server's atom names with strndup; strict string checks read past
// their ends (the names are not NUL-terminated), a false report inside the library.
extern "C" __attribute__((visibility("default"), used)) const char* __asan_default_suppressions() {
  return "interceptor_via_lib:libxkbcommon-x11.so\n";
}

namespace Quorvane::Entry {
namespace {

using Stream::Testing::FakeSessionLink;

using Platform::Testing::RunUntil;

bool RunTool(std::vector<std::string> args) {
  std::vector<char*> argv;
  for (auto& a : args)
    argv.push_back(a.data());
  argv.push_back(nullptr);
  gint status = -1;
  const bool ran = g_spawn_sync(nullptr, argv.data(), nullptr, G_SPAWN_SEARCH_PATH, nullptr,
                                nullptr, nullptr, nullptr, &status, nullptr);
  return ran && g_spawn_check_wait_status(status, nullptr);
}

size_t InputMessages(const FakeSessionLink& link) {
  size_t n = 0;
  for (const auto& message : link.sent) {
    auto view = Stream::ReadStreamMessage(message);
    n += view.Ok() &&
         view->header.TypeByte() == static_cast<uint8_t>(Stream::StreamMessageType::input);
  }
  return n;
}

// Every input record the link was given, in order.
std::vector<Stream::QuorvaneInputEvent> InputRecords(const FakeSessionLink& link) {
  std::vector<Stream::QuorvaneInputEvent> out;
  for (const auto& message : link.sent) {
    auto view = Stream::ReadStreamMessage(message);
    if (!view.Ok() ||
        view->header.TypeByte() != static_cast<uint8_t>(Stream::StreamMessageType::input))
      continue;
    if (auto records = Stream::ReadInputBody(view->body); records.Ok())
      out.insert(out.end(), records->begin(), records->end());
  }
  return out;
}

class ProgramWindowsTest : public ::testing::Test {
protected:
  void SetUp() override {
    std::string why;
    if (!Platform::Testing::XvfbDisplay::Ensure(&why))
      GTEST_SKIP() << why;
    auto log = [this](std::string_view line) {
      lines.emplace_back(line);
      if (onLine)
        onLine(line);
    };
    StreamWindow::Environment windowEnv;
    windowEnv.main = &main;
    windowEnv.clock = &Platform::SystemClock::Shared();
    windowEnv.settings = &settings;
    windowEnv.log = log;
    windowEnv.closeRequested = [] { return false; };
    windowEnv.firstFrame = [this] { ++shownFirstFrames; };
    Configure();
    window = StreamWindow::Create(std::move(windowEnv));
    ProgramWindows::Environment env{.main = main,
                                    .clock = Platform::SystemClock::Shared(),
                                    .settings = settings,
                                    .screens = *screenSource,
                                    .inputHold = inputHold};
    env.surface = window;
    env.terminate = [this] { ++terminations; };
    env.fullScreenChanged = [this] { ++fullScreenChanges; };
    env.copyToPasteboard = [this](const std::string& text) { copied.push_back(text); };
    env.log = log;
    env.appShellExists = [this] { return shellExists; };
    env.settingsPanelVisible = [this] { return panelVisible; };
    env.openSettingsPanel = [this] { ++panelOpens; };
    env.closeSettingsPanel = [this] { ++panelCloses; };
    neighbours.FillUnwatched(env);
    program = std::make_unique<ProgramWindows>(std::move(env));
    Stream::StreamManagerEnvironment managerEnv;
    managerEnv.main = &main;
    managerEnv.clock = &Platform::SystemClock::Shared();
    managerEnv.settings = &settings;
    program->FillSessionRoles(managerEnv);
    managerEnv.hudSampler = program->HudSampler();
    managerEnv.perMonitorWindows = [this] { return program->PerMonitorWindowFacts(); };
    managerEnv.screens = screenSource;
    managerEnv.log = log;
    managerEnv.links = [this](const Stream::LinkRequest& request,
                              std::weak_ptr<Stream::SessionLinkEvents>) {
      auto link = std::make_shared<FakeSessionLink>(request);
      links.push_back(link);
      return link;
    };
    standIns.Fill(managerEnv);
    manager = Stream::StreamManager::Create(std::move(managerEnv));
    window->SetManager(manager);
    BeforeBind();
    program->Bind(manager);
    window->SetHooks(program.get());
    window->Show();
    gtk_window_move(GTK_WINDOW(window->Widget()), 0, 0);
    ASSERT_TRUE(RunUntil([&] { return window->DrawableSize().has_value(); }));
  }
  void TearDown() override {
    if (manager)
      manager->Disconnect();
    if (program)
      program->Shutdown();
    if (window)
      window->SetHooks(nullptr);
    program.reset();
    window.reset();
    manager.reset();
    RunUntil([] { return false; }, 0.05);
  }
  // Before anything is made: the screens and the stored settings.
  virtual void Configure() {}
  // The controller exists, the windows are not yet bound to it.
  virtual void BeforeBind() {}
  FakeSessionLink& ConnectUp() {
    manager->ConnectViaBroker("m-1", "tok-1", {"wss://rv.test"}, "trace");
    auto& link = *links.back();
    auto presented = [this] {
      return std::count_if(lines.begin(), lines.end(), [](const std::string& line) {
        return line.starts_with("[StreamManager] session presented");
      });
    };
    const auto before = presented();
    manager->LinkEstablished(link, "direct");
    // The session is shown a main-loop turn or two later: its windows are what the tests use.
    EXPECT_TRUE(RunUntil([&] { return presented() > before; }))
        << "the session was never presented";
    return link;
  }
  GtkWidget* HudLabel() const {
    GtkWidget* overlay = gtk_bin_get_child(GTK_BIN(window->Widget()));
    GtkWidget* found = nullptr;
    gtk_container_foreach(
        GTK_CONTAINER(overlay),
        [](GtkWidget* w, gpointer out) {
          if (GTK_IS_LABEL(w))
            *static_cast<GtkWidget**>(out) = w;
        },
        &found);
    return found;
  }

  Platform::GlibMainExecutor main;
  Platform::MemorySettings settings;
  Overlay::TenantMenuTab tenantTab{settings, nullptr};
  Platform::GdkScreenProvider screens;
  Platform::ScreenProvider* screenSource = &screens;
  // What the overlays and the settings panel hold the input with, as the program's graph gives it.
  Platform::LocalInputHold inputHold;
  Health::Testing::TestNetworkHealth health{main, Platform::SystemClock::Shared()};
  Quorvane::Entry::ProgramWindowsNeighbours neighbours;
  std::vector<std::string> lines;
  std::function<void(std::string_view)> onLine; // sees each line as it is written
  std::vector<std::shared_ptr<FakeSessionLink>> links;
  std::vector<std::string> copied;
  int terminations = 0;
  int shownFirstFrames = 0;
  int fullScreenChanges = 0;
  bool shellExists = false, panelVisible = false;
  int panelOpens = 0, panelCloses = 0;
  std::shared_ptr<StreamWindow> window;
  std::unique_ptr<ProgramWindows> program;
  Stream::Testing::SessionStandIns standIns{main, Platform::SystemClock::Shared()};
  std::shared_ptr<Stream::StreamManager> manager;
};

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
  manager->Options().SetDisplayRefresh(50, false);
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
  ConnectUp();
  if (!g_find_program_in_path("xdotool"))
    GTEST_SKIP() << "xdotool missing";
  GdkWindow* gdk = gtk_widget_get_window(window->Widget());
  const std::string xid = std::to_string(gdk_x11_window_get_xid(gdk));
  ASSERT_TRUE(RunTool({"xdotool", "windowfocus", "--sync", xid}));
  ASSERT_TRUE(RunUntil([&] { return program->Input()->HasFocus(); }));
  // With the HUD off the keys are the machine's: nothing is copied.
  ASSERT_TRUE(RunTool({"xdotool", "key", "super+F3"}));
  RunUntil([] { return false; }, 0.3);
  EXPECT_TRUE(copied.empty());

  manager->SetHudMode(Stream::StreamManager::HudMode::dev);
  for (int i = 0; i < 30; ++i)
    static_cast<HudSamplerBridge*>(program->HudSampler())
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
  EXPECT_FALSE(manager->Options().useAllScreens);
  EXPECT_EQ(settings.Get("useAllScreens"), std::optional<nlohmann::json>(false));
  program->SetUseAllScreens(true);
  EXPECT_FALSE(manager->Options().useAllScreens);
  EXPECT_EQ(settings.Get("useAllScreens"), std::optional<nlohmann::json>(false));
}

// The input's questions are answered from the session, the local overlay flag and the shell's
// panel, and the controller's keyboard mode names the layout the input follows.
TEST_F(ProgramWindowsTest, TheInputsHooksAnswerFromTheSessionTheOverlayAndThePanel) {
  auto* host = program->InputHost();
  ASSERT_NE(host, nullptr);
  EXPECT_FALSE(host->InputSuspendedForJoin());
  manager->Join().OnJoinWait(30, 9);
  EXPECT_TRUE(host->InputSuspendedForJoin());
  manager->Join().OnJoinWait(0, 9);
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
  manager->Options().positionalKeys = false;
  EXPECT_NE(manager->Statistics().KeyboardModeLabel(), "bound \u00b7 ?");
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
  RunUntil([] { return false; }, 0.05);
  EXPECT_TRUE(program->Input()->hostTextFocus);
  manager->OnCommand({kHostTextFocus, 0, 0, 0});
  RunUntil([] { return false; }, 0.05);
  EXPECT_FALSE(program->Input()->hostTextFocus);
  manager->OnCommand({kForceDisconnect, 0, 0, 0});
  RunUntil([] { return false; }, 0.05);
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
  manager->Options().SetPositionalKeys(false);
  EXPECT_FALSE(program->Keyboard()->Pipeline().positional);
  manager->Options().SetInvertScroll(false);
  EXPECT_FALSE(program->Input()->invertScroll);
  // The machine's keyboard resync logs the keyboard's own line, which lives with the input here.
  const std::string line = program->SessionInput().KeyboardDiagnosticsLine();
  EXPECT_FALSE(line.empty());
  EXPECT_EQ(line, program->Keyboard()->DiagnosticsLine());
}

// With the overlay views: they sit over the views, draw the HUD in place of the text label, show
// a join card as soon as the controller publishes it (not at a poll: the poll here is hours) and
// send the card's answer back.
class ProgramWindowsOverlaysTest : public ProgramWindowsTest {
protected:
  void BeforeBind() override {
    Overlay::StreamOverlays::Environment env;
    env.main = &main;
    env.manager = manager;
    env.tenantTab = &tenantTab;
    env.perMonitorWindows = [this] { return program->PerMonitorWindowCount(); };
    env.health = health.Get();
    env.revealMenu = [] { return false; };
    env.optionalAnimationClock = [] { return 500.0; };
    env.pollMilliseconds = 3600 * 1000;
    env.log = [this](std::string_view line) { lines.emplace_back(line); };
    program->SetOverlays(std::make_unique<Overlay::StreamOverlays>(std::move(env), inputHold));
  }
  static std::optional<Overlay::Rect> HitOf(const Overlay::Scene& scene,
                                            const std::string& action) {
    for (const auto& layer : scene.layers)
      for (const auto& hit : layer.hits)
        if (hit.action == action)
          return hit.frame;
    return std::nullopt;
  }
};

TEST_F(ProgramWindowsOverlaysTest, TheMainWindowsViewsDrawTheHudAndTheJoinCard) {
  auto* overlays = program->Overlays();
  ASSERT_NE(overlays, nullptr);
  auto* area = overlays->MainArea();
  ASSERT_NE(area, nullptr);
  EXPECT_EQ(gtk_widget_get_parent(area->Widget()), gtk_bin_get_child(GTK_BIN(window->Widget())));
  auto& link = ConnectUp();
  ASSERT_TRUE(RunUntil([&] { return area->Facts().width > 0; }));

  manager->SetHudMode(Stream::StreamManager::HudMode::dev);
  EXPECT_NE(area->GetScene().Find("hud"), nullptr);
  EXPECT_FALSE(program->MainHudText().empty()); // still kept for the copy command
  GtkWidget* label = HudLabel();
  ASSERT_NE(label, nullptr);
  EXPECT_FALSE(gtk_widget_get_visible(label));
  manager->SetHudMode(Stream::StreamManager::HudMode::off);
  EXPECT_EQ(area->GetScene().Find("hud"), nullptr);

  Stream::JoinPrompt prompt;
  prompt.requestId = 7;
  prompt.deviceName = "Desk laptop";
  prompt.deadline = manager->NowSeconds() + 30;
  manager->Join().prompt = prompt;
  ASSERT_TRUE(RunUntil([&] { return area->GetScene().Find("sessionJoin") != nullptr; }, 2))
      << "the card waited for the poll";
  auto yes = HitOf(area->GetScene(), Overlay::Names::kJoinPrimary);
  ASSERT_TRUE(yes.has_value());
  const size_t sent = link.sent.size();
  ASSERT_TRUE(area->PointerPressed(yes->x + 2, yes->y + 2));
  ASSERT_TRUE(area->PointerReleased(yes->x + 2, yes->y + 2));
  EXPECT_FALSE(manager->Join().prompt.has_value());
  EXPECT_GT(link.sent.size(), sent);
  EXPECT_TRUE(RunUntil([&] { return area->GetScene().Find("sessionJoin") == nullptr; }, 2));
}

// A decoded picture `width` × `height` of one shade of grey (full range): what the menu tab
// samples.
Video::VideoFrame Grey(int width, int height, uint8_t shade) {
  AVFrame* raw = av_frame_alloc();
  raw->width = width;
  raw->height = height;
  raw->format = AV_PIX_FMT_YUV420P;
  EXPECT_EQ(av_frame_get_buffer(raw, 0), 0);
  for (int plane = 0; plane < 3; ++plane) {
    const int rows = plane == 0 ? height : (height + 1) / 2;
    std::memset(raw->data[plane], plane == 0 ? shade : 128,
                static_cast<size_t>(raw->linesize[plane]) * rows);
  }
  std::shared_ptr<const AVFrame> frame(raw, [](const AVFrame* f) {
    AVFrame* owned = const_cast<AVFrame*>(f);
    av_frame_free(&owned);
  });
  Video::ColourTags tags;
  tags.range = Video::ColourRange::full;
  return Video::VideoFrame(frame, Video::PixelFormat::yuv420p8, tags);
}

// The HUD's renderer line says how the pictures go on the screen now: the window paints once
// before the first picture arrives, and what it knew then (no picture, nothing scaled) must not
// stay on the HUD for the rest of the run.
TEST_F(ProgramWindowsTest, TheHudsRendererLineFollowsThePicturesThatArrive) {
  ConnectUp();
  auto deviceName = [&] {
    auto counters = program->RendererCounters();
    return counters.count(0) ? counters[0].deviceName : std::string();
  };
  ASSERT_TRUE(RunUntil([&] { return !deviceName().empty(); })) << "the view never painted";
  if (deviceName().find("X shared memory") == std::string::npos)
    GTEST_SKIP() << "pictures go through OpenGL here: " << deviceName();
  std::shared_ptr<Stream::FrameSink> sink;
  { sink = manager->Media().SinkFor(0); }
  ASSERT_NE(sink, nullptr);
  // Far smaller than the view: scaled up to its place.
  const Video::VideoFrame picture = Grey(64, 36, 128);
  EXPECT_TRUE(RunUntil([&] {
    sink->Enqueue(picture);
    return deviceName().ends_with("; scaled in yuv420p, converted");
  })) << deviceName();
}

// The menu tab over the full-screen main window takes the dark look over a dark picture and the
// light one over a bright picture: the pictures go in where the decoder hands them on.
TEST_F(ProgramWindowsOverlaysTest, TheMenuTabTakesItsLookFromThePictureUnderIt) {
  ConnectUp();
  auto* area = program->Overlays()->MainArea();
  ASSERT_NE(area, nullptr);
  ASSERT_TRUE(RunUntil([&] { return area->Facts().width > 0; }));
  program->ToggleFullScreen();
  ASSERT_TRUE(RunUntil([&] { return area->GetScene().Find(Overlay::Names::kMenuTab) != nullptr; }));
  EXPECT_FALSE(area->Facts().tabDark);
  std::shared_ptr<Stream::FrameSink> sink;
  { sink = manager->Media().SinkFor(0); }
  ASSERT_NE(sink, nullptr);
  // The picture fills the view exactly, so no bar lies under the tab.
  auto size = window->DrawableSize();
  ASSERT_TRUE(size.has_value());
  const int w = size->first & ~1, h = size->second & ~1;
  auto feedUntilLook = [&](uint8_t shade, bool dark) {
    const Video::VideoFrame picture = Grey(w, h, shade);
    return RunUntil([&] {
      sink->Enqueue(picture);
      return area->Facts().tabDark == dark;
    });
  };
  EXPECT_TRUE(feedUntilLook(20, true)) << "a dark picture kept the light look";
  EXPECT_TRUE(feedUntilLook(230, false)) << "a bright picture kept the dark look";
  EXPECT_TRUE(feedUntilLook(20, true));
  EXPECT_TRUE(RunUntil([&] {
    return std::count_if(lines.begin(), lines.end(), [](const std::string& line) {
             return line.starts_with("[MenuHint] dark picture under the tab");
           }) == 2;
  }));
}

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
    if (line.starts_with("[StreamManager] mon 1 shows its first picture"))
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
  const std::string title = "Tavrine \u2014 Monitor 2";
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
    return l.starts_with("[InputHandler] WARNING: Failed to create CGEventTap");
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
  EXPECT_EQ(manager->Options().retinaEnabled, GetParam().want);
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
    Overlay::StreamOverlays::Environment env;
    env.main = &main;
    env.manager = manager;
    env.tenantTab = &tenantTab;
    env.perMonitorWindows = [this] { return program->PerMonitorWindowCount(); };
    env.health = health.Get();
    env.revealMenu = [] { return false; };
    env.optionalAnimationClock = [] { return 500.0; };
    env.log = [](std::string_view) {};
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
} // namespace Quorvane::Entry
