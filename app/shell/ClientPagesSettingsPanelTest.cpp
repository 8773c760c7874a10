// The in-stream settings panel in real WebKitGTK under Xvfb: where it sits, what it draws from
// the state it controls, its file picks and scrims, and the picker rule both windows share.

#include "app/shell/StreamSettingsPanel.h"
#include "app/shell/WebUIWindow.h"
#include "app/shell/testing/ClientPagesFixture.h"
#include "platform/core/LocalInputHold.h"
#include "platform/testing/XvfbDisplay.h"

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <algorithm>
#include <fstream>
#include <regex>

using namespace Quorvane;
using namespace Quorvane::Shell;
using namespace Quorvane::Shell::Testing;
using namespace std::chrono_literals;

namespace {

TEST(PanelGeometry, SizesAndPlacesInsideTheArea) {
  struct Case {
    Platform::Rect area;
    bool large;
    std::optional<Platform::Rect> screen;
    std::optional<Platform::Rect> want;
  } cases[] = {
      {{0, 0, 1440, 900},
       false,
       Platform::Rect{0, 0, 2560, 1440},
       Platform::Rect{716, 24, 700, 720}},
      {{0, 0, 1440, 900},
       true,
       Platform::Rect{0, 0, 2560, 1440},
       Platform::Rect{296, 24, 1120, 852}},
      {{100, 50, 800, 600}, false, std::nullopt, Platform::Rect{176, 74, 700, 552}},
      {{0, 0, 1440, 900}, false, Platform::Rect{0, 0, 1000, 500}, Platform::Rect{300, 0, 700, 500}},
      {{0, 0, 48, 600}, false, std::nullopt, std::nullopt},
  };
  for (const auto& c : cases)
    EXPECT_EQ(PanelFrame(c.area, c.screen, c.large), c.want)
        << c.area.width << "x" << c.area.height;
}

TEST_F(ClientPages, SettingsPanel) {
  e->streamWindow = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_default_size(GTK_WINDOW(e->streamWindow), 1440, 900);
  gtk_widget_show(e->streamWindow);
  e->screens.screens = {Platform::Screen{{0, 0, 2560, 1440}, {0, 0, 2560, 1440}, 1, 60, true}};
  Spin([] {
    int w = 0, h = 0;
    gtk_window_get_size(GTK_WINDOW(e->streamWindow), &w, &h);
    return w == 1440;
  });

  e->shell->Emit("openReports", Json{{"reference", "dropped"}}); // no panel: lost
  e->loads.clear();
  e->panel->Open();
  RecordLoads();
  EXPECT_TRUE(e->inputHold.PanelFocus());
  e->shell->Emit("openReports", Json{{"reference", "R1"}}); // before the page has loaded
  EXPECT_EQ(e->panel->PendingEvents(), 1u);
  ASSERT_TRUE(Spin([] { return e->panel->Loaded(); }));
  auto* view = e->panel->View();
  EXPECT_EQ(Run(view, "return location.search;"), "?panel=stream-settings");
  ASSERT_TRUE(WaitText(view, "#panel-status", "Report R1 has a reply."));
  EXPECT_EQ(Run(view, "return window.quorvane.__pending.length;"), 0);
  ExpectOnlyOwnLoads(view);

  // The page's process ends under the open panel: the page comes back in a new one, and what the
  // program told it meanwhile waits for it, the latest of each event only.
  webkit_web_view_terminate_web_process(WEBKIT_WEB_VIEW(view->Widget()));
  ASSERT_TRUE(Spin([] { return !e->panel->Loaded(); }));
  for (const char* reference : {"R2", "R3", "R4"})
    e->shell->Emit("openReports", Json{{"reference", reference}});
  EXPECT_EQ(e->panel->PendingEvents(), 1u);
  ASSERT_TRUE(Spin([] { return e->panel->Loaded(); }));
  ASSERT_TRUE(WaitText(view, "#panel-status", "Report R4 has a reply."));
  EXPECT_NE(std::find(e->logs.begin(), e->logs.end(),
                      "[StreamSettings] the page's process was ended; loading the page again"),
            e->logs.end());
  EXPECT_EQ(e->panel->Scrims().size(), 1u);

  int w = 0, h = 0;
  ASSERT_TRUE(Spin([&] {
    gtk_window_get_size(GTK_WINDOW(e->panel->Window()), &w, &h);
    return w == 700 && h == 720;
  })) << w
      << "x" << h;
  Click(view, "#panel-size");
  ASSERT_TRUE(Spin([] { return e->panel->Large(); }));
  ASSERT_TRUE(Spin([&] {
    gtk_window_get_size(GTK_WINDOW(e->panel->Window()), &w, &h);
    return w == 1120 && h == 852;
  })) << w
      << "x" << h;

  // The Help link opens in the desktop's browser, through the shell; the panel keeps showing our
  // page.
  e->links.opened.clear();
  Click(view, "#panel-help");
  ASSERT_TRUE(Spin([] { return !e->links.opened.empty(); }));
  EXPECT_EQ(e->links.opened.back(), "https://support.quorvane.test/stream-settings");
  // A navigation to the web never loads in the panel, beside the bridge. (Script run from the
  // test counts as a user gesture in WebKit, so this one goes to the browser like a link.)
  Run(view, "location.href = 'https://example.test/'; return true;");
  for (int i = 0; i < 50; ++i)
    g_main_context_iteration(nullptr, FALSE);
  EXPECT_EQ(Run(view, "return location.href;"), kPanelUri);
  EXPECT_EQ(e->opened.back(), "https://example.test/");

  // The click closes the view that runs it, so nothing waits for the script's answer. The
  // pointer rests on an overlay meanwhile: the panel lets go of its own hold only.
  e->inputHold.SetOverlayHover(true);
  view->Evaluate("document.querySelector('#panel-close').click();", nullptr);
  ASSERT_TRUE(Spin([] { return !e->panel->IsOpen(); }));
  EXPECT_FALSE(e->panel->Large()) << "a close returns to the normal size";
  EXPECT_FALSE(e->inputHold.PanelFocus());
  EXPECT_TRUE(e->inputHold.Held()) << "the panel's close let go of the overlay's hover";
  e->inputHold.SetOverlayHover(false);
  e->shell->Emit("openReports", Json{{"reference", "late"}}); // dropped, no crash

  e->panel->Open();
  ASSERT_TRUE(Spin([] { return e->panel->Loaded(); }));
  for (int i = 0; i < 100; ++i) // focus changes restart the idle time; let them arrive first
    g_main_context_iteration(nullptr, FALSE);
  e->timers.Advance(std::chrono::seconds(StreamSettingsPanel::kIdleSeconds - 1));
  for (int i = 0; i < 100; ++i)
    g_main_context_iteration(nullptr, FALSE);
  EXPECT_TRUE(e->panel->IsOpen());
  e->timers.Advance(1s);
  ASSERT_TRUE(Spin([] { return !e->panel->IsOpen(); }));
  EXPECT_NE(
      std::find(e->logs.begin(), e->logs.end(), "[StreamSettings] closing after 30 minutes idle"),
      e->logs.end());
}

TEST_F(ClientPages, SettingsPanelPicksFilesAndFadesItsScrims) {
  if (!e->streamWindow) {
    e->streamWindow = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_default_size(GTK_WINDOW(e->streamWindow), 1440, 900);
    gtk_widget_show(e->streamWindow);
  }
  e->panel->Open();
  ASSERT_TRUE(Spin([] { return e->panel->Loaded(); }));
  auto* view = e->panel->View();
  for (int i = 0; i < 100; ++i) // focus changes arrive first
    g_main_context_iteration(nullptr, FALSE);

  // A file input in the panel's page asks the picker, over the panel, for several files.
  e->files.requests.clear();
  Run(view, "const i = document.createElement('input'); i.type = 'file'; i.multiple = true;"
            "i.addEventListener('change', () => {"
            "  window.__picked = Array.from(i.files).map(f => f.name); });"
            "document.body.appendChild(i); i.click(); return true;");
  ASSERT_TRUE(Spin([] { return !e->files.requests.empty(); }));
  EXPECT_EQ(e->files.requests[0].parent, e->panel->Window());
  EXPECT_TRUE(e->files.requests[0].multiple);
  auto file = std::filesystem::temp_directory_path() /
              ("qv-panel-pick-" + std::to_string(getpid()) + ".txt");
  std::ofstream(file) << "log";
  e->files.requests[0].done({file.string()});
  Json picked;
  EXPECT_TRUE(Spin([&] {
    picked = Run(view, "return window.__picked || null;");
    return !picked.is_null();
  }));
  EXPECT_EQ(picked, Json::array({file.filename().string()}));
  std::filesystem::remove(file);

  // Losing focus fades the scrims out on the timer executor; regaining it turns back from where
  // the fade stands.
  ASSERT_FALSE(e->panel->Scrims().empty());
  GtkWidget* scrim = e->panel->Scrims()[0];
  e->panel->OnFocus(false);
  EXPECT_FALSE(e->inputHold.PanelFocus());
  EXPECT_TRUE(e->panel->Fading());
  e->timers.Advance(StreamSettingsPanel::kFadeStep * 5);
  EXPECT_NEAR(e->panel->ScrimAlpha(), 1.0 - 5.0 / StreamSettingsPanel::kFadeSteps, 1e-9);
  e->panel->OnFocus(true);
  EXPECT_TRUE(e->inputHold.PanelFocus());
  e->timers.Advance(StreamSettingsPanel::kFadeStep * StreamSettingsPanel::kFadeSteps);
  EXPECT_DOUBLE_EQ(e->panel->ScrimAlpha(), 1.0);
  EXPECT_FALSE(e->panel->Fading());
  e->panel->OnFocus(false);
  e->timers.Advance(StreamSettingsPanel::kFadeStep * StreamSettingsPanel::kFadeSteps);
  EXPECT_DOUBLE_EQ(e->panel->ScrimAlpha(), 0.0);
  EXPECT_DOUBLE_EQ(gtk_widget_get_opacity(scrim), 0.0);
  EXPECT_TRUE(e->panel->IsOpen()) << "losing focus closes nothing";

  e->panel->Close();
  EXPECT_FALSE(e->panel->Fading());
  EXPECT_DOUBLE_EQ(e->panel->ScrimAlpha(), 1.0) << "the next scrims start shown";
}

// The panel's controls are drawn from the state they control and follow it while open; its Help
// link reaches the desktop's browser; a computer without a camera or a second screen says why
// those controls offer nothing; without a compositor the stream behind it is left undimmed.
TEST_F(ClientPages, SettingsPanelDrawsTheStateItControls) {
  e->composited = false;
  e->stream.settings.testPage = true;
  e->stream.settings.streamingMode = "quality";
  e->screens.screens = {Platform::Screen{{0, 0, 1920, 1080}, {0, 0, 1920, 1080}, 1, 60, true}};
  e->panel->Open();
  ASSERT_TRUE(Spin([] { return e->panel->Loaded(); }));
  auto* view = e->panel->View();
  EXPECT_TRUE(e->panel->Scrims().empty());
  auto state = [view] {
    return Run(view, "const b = document.querySelector('#test-page'); "
                     "const m = document.querySelector('select[name=mode]'); "
                     "return b && m ? [b.checked, m.value] : null;");
  };
  ASSERT_TRUE(Spin([&] { return state() == Json::array({true, "quality"}); })) << state();
  // Changed elsewhere (the machine, a menu): the open panel follows.
  e->stream.settings.testPage = false;
  e->stream.settings.streamingMode = "responsive";
  EXPECT_TRUE(Spin([&] { return state() == Json::array({false, "responsive"}); })) << state();
  EXPECT_EQ(Text(view, "#camera-note"), "No camera was found on this computer.");
  EXPECT_EQ(Text(view, "#all-screens-note"), "Use all screens needs a second screen.");
  EXPECT_EQ(Run(view, "return document.querySelector('#option-useAllScreens').disabled;"), true);
  // A desktop that cannot open the Help link: the panel says so.
  e->links.allow = false;
  Click(view, "#panel-help");
  EXPECT_TRUE(WaitText(view, "#panel-status", "The help page could not be opened."));
  e->links.allow = true;
  e->panel->Close();
  e->composited = true;
  e->stream.settings = StreamSettings{};
}

// A number half-typed into the panel keeps its text and the keyboard while the state it controls
// changes elsewhere (a menu, a shortcut, the machine) and is told to the panel; once the person
// leaves the field, the panel shows that state.
TEST_F(ClientPages, SettingsPanelKeepsANumberBeingTyped) {
  e->stream.settings.testPage = false;
  e->panel->Open();
  ASSERT_TRUE(Spin([] { return e->panel->Loaded(); }));
  auto* view = e->panel->View();
  const char* testPage = "const b = document.querySelector('#test-page'); return b && b.checked;";
  ASSERT_TRUE(Spin([&] { return Run(view, testPage) == false; }));
  Run(view, "const el = document.querySelector('#panel-body input[type=number]'); el.focus();"
            "el.value = '4242'; el.dispatchEvent(new Event('input')); window.typedInto = el;"
            "return true;");

  e->stream.settings.testPage = true;
  e->shell->Emit("streamState", e->shell->StreamStateSnapshot());
  // The event's handler has run by the time the next script runs in the same page.
  EXPECT_EQ(Run(view, "const el = window.typedInto;"
                      "return [el.isConnected, document.activeElement === el, el.value];"),
            Json::array({true, true, "4242"}));

  Run(view, "window.typedInto.blur(); return true;");
  EXPECT_TRUE(Spin([&] { return Run(view, testPage) == true; })) << Run(view, testPage);
  e->panel->Close();
  e->stream.settings = StreamSettings{};
}

// The picker rule of both windows: nothing while kiosk lockdown is on or without a window.
TEST(FilePickerRule, RefusesWithoutWindowOrUnderLockdown) {
  std::string error;
  ASSERT_TRUE(Platform::Testing::XvfbDisplay::Ensure(&error)) << error;
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  struct Case {
    bool window, lockdown, asks;
  } cases[] = {{true, false, true}, {true, true, false}, {false, false, false}};
  for (const auto& c : cases) {
    FakeFilePicker picker;
    FakeKiosk kiosk;
    kiosk.lockdown = c.lockdown;
    std::optional<std::vector<std::string>> answer;
    PickFilesFor(picker, &kiosk, c.window ? window : nullptr, false,
                 [&](std::vector<std::string> files) { answer = std::move(files); });
    EXPECT_EQ(picker.requests.size(), c.asks ? 1u : 0u) << c.window << c.lockdown;
    if (!c.asks) {
      EXPECT_EQ(answer, std::vector<std::string>{});
    }
  }
  gtk_widget_destroy(window);
}

} // namespace
