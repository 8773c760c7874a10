/*
 * Makes one set of fakes with a real settings panel, shell and product window before the first
 * test of the suite and takes them down after the last, so sign-in, logs and recorded loads carry
 * over between tests. Tests act on a page through Run, which sends a script body to a view and
 * turns the answer into JSON; the helpers that read text, wait and click are built on it. Spin
 * drives the GLib loop on the test's own thread while they wait.
 */
#pragma once
// The product pages and the in-stream settings panel in real WebKitGTK under Xvfb, loaded
// through the private scheme and answered by the real bridge and the shell on fakes: one set of
// them for the whole suite, made once, with the calls that drive and read the pages.

#include "app/shell/StreamSettingsPanel.h"
#include "app/shell/WebUIWindow.h"
#include "app/shell/testing/ShellTestFakes.h"
#include "platform/clipboard/testing/FakePasteboard.h"
#include "platform/core/LocalInputHold.h"
#include "platform/core/testing/FakeClock.h"
#include "platform/core/testing/ManualExecutor.h"
#include "platform/screen/testing/FakeScreenProvider.h"
#include "platform/settings/Settings.h"
#include "platform/testing/XvfbDisplay.h"

#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace Quorvane::Shell::Testing {

// Answers diag.run with the report the test sets.
struct ScriptedDiagnostics : DiagnosticsRunner {
  Json report = Json{{"ok", true}, {"rows", Json::array()}};
  int runs = 0;
  // Answers before returning, with the report as it stands at that moment, so a test sets report
  // before the page asks.
  void Run(std::function<void(Json)> done) override {
    ++runs;
    done(report);
  }
};

// Member order matters. main and clock come first because stream, timers and health are built from
// them, and panel, shell and window come after the fakes so that they are destroyed before what
// they point at.
struct Env {
  Env() : stream(main), timers(clock) {}
  Platform::GlibMainExecutor main;
  Platform::FakeClock clock;
  FakeStream stream;
  Platform::ManualExecutor timers;
  FakeKiosk kiosk;
  FakeFilePicker files;
  FakeSurface surface;
  FakePresentation presentation;
  FakeRevealer revealer;
  FakePhotos photos;
  Platform::FakeScreenProvider screens;
  ShellNetworkHealth health{main, clock};
  FakeClientView clientView;
  FakeAccounts accounts;
  FakeBranding branding;
  FakeMachines machines;
  FakeApi api;
  std::vector<std::shared_ptr<FakeConnectFlow>> flows;
  FakeControls controls;
  FakeSupport support;
  ScriptedDiagnostics diagnostics;
  FakeUpdates updates;
  FakeTerminal terminal;
  FakeQuit quit;
  FakeLinks links;
  FakePasteboard pasteboard;
  Platform::MemorySettings settings;
  // What the panel holds the stream's input with while it is open and focused.
  Platform::LocalInputHold inputHold;
  std::vector<std::string> logs, opened, loads;
  std::string logPath;
  std::unique_ptr<StreamSettingsPanel> panel;
  std::shared_ptr<AppShell> shell;
  std::unique_ptr<WebUIWindowController> window;
  GtkWidget* streamWindow = nullptr;
  bool composited = true; // what the panel is told of the screen's compositor
};

class ClientPages : public ::testing::Test {
protected:
  static void SetUpTestSuite() {
    std::string error;
    // GTK needs a display before any window is made, so this comes before everything else.
    ASSERT_TRUE(Platform::Testing::XvfbDisplay::Ensure(&error)) << error;
    e = new Env();
    // The process id keeps test processes running side by side from sharing one log file.
    e->logPath =
        (std::filesystem::temp_directory_path() / ("qv-pages-" + std::to_string(getpid()) + ".log"))
            .string();
    std::filesystem::path pages = QV_CLIENT_UI;

    StreamSettingsPanel::Environment pe{
        .main = &e->main,
        .timers = &e->timers,
        .screens = &e->screens,
        .kiosk = &e->kiosk,
        .pagesRoot = pages,
        .photos = &e->photos,
        .streamWindow = [] { return e->streamWindow; },
        .kioskFullscreenWindows = [] { return std::vector<GtkWidget*>{}; },
        .openLink = [](const std::string& uri) { e->opened.push_back(uri); },
        .log = [](std::string_view line, std::optional<CSLevel>) { e->logs.emplace_back(line); },
        .onOpened = [] {},
        .files = &e->files,
        .composited = [] { return e->composited; }};
    // Panel and shell need each other: the panel is made first because the shell's environment
    // takes its pointer, and SetShell below closes the circle.
    e->panel = std::make_unique<StreamSettingsPanel>(pe, e->inputHold);

    AppShell::Environment env{
        .main = &e->main,
        .clock = &e->clock,
        .stream = &e->stream,
        .kiosk = &e->kiosk,
        .surface = &e->surface,
        .presentation = &e->presentation,
        .networkHealth = e->health.Get(),
        .clientView = &e->clientView,
        .panel = e->panel.get(),
        .revealer = &e->revealer,
        .screens = &e->screens,
        .cameras = [] { return std::vector<Camera>{}; },
        .log = [](std::string_view line, std::optional<CSLevel>) { e->logs.emplace_back(line); },
        .clearRemoteSession = [] {},
        .logFilePath = [] { return e->logPath; },
        .clearStoredSession = [] { e->accounts.Clear(); },
        .accounts = &e->accounts,
        .branding = &e->branding,
        .machines = &e->machines,
        .api = &e->api,
        .makeConnectFlow =
            [] {
              auto flow = std::make_shared<FakeConnectFlow>();
              e->flows.push_back(flow);
              return flow;
            },
        .controls = &e->controls,
        .support = &e->support,
        .diagnostics = &e->diagnostics,
        .updates = &e->updates,
        .terminal = &e->terminal,
        .quit = &e->quit,
        .links = &e->links,
        .pasteboard = &e->pasteboard,
        .settings = &e->settings,
        .setRemoteSession = [](const std::string&, const std::string&) {},
        .truncateLog = []() -> std::optional<std::string> {
          std::ofstream(e->logPath, std::ios::trunc);
          return std::nullopt;
        },
        .resetMicPermission = [] {},
        .supportCodeSource = [] { return std::string("machine-id-1"); },
        .newTraceId = [] { return std::string(32, 'a'); }};
    e->shell = AppShell::Create(env);
    e->panel->SetShell(e->shell);

    WebUIWindowController::Environment we{
        .main = &e->main,
        .screens = &e->screens,
        .kiosk = &e->kiosk,
        .presentation = &e->presentation,
        .photos = &e->photos,
        .pagesRoot = pages,
        .openLink = [](const std::string& uri) { e->opened.push_back(uri); },
        .log = [](std::string_view line, std::optional<CSLevel>) { e->logs.emplace_back(line); },
        .files = &e->files,
        .closeRequested = [] { return true; }};
    e->window = std::make_unique<WebUIWindowController>(we);
    e->shell->AttachProductUI(e->window.get());
    e->window->Attach(e->shell);
    // Has to follow Attach, which registers the window's own handler for the same scheme; the
    // recorder must be the later registration. Start comes last, once shell and window know each
    // other.
    RecordLoads();
    e->shell->Start();
  }
  static void TearDownTestSuite() {
    // The panel closes while the shell and stream window still exist. streamWindow is a bare
    // pointer that Env does not free, so it is destroyed by hand; delete then destroys the panel
    // and the fakes.
    e->panel->Close();
    e->window.reset();
    if (e->streamWindow)
      gtk_widget_destroy(e->streamWindow);
    e->shell.reset();
    std::filesystem::remove(e->logPath);
    delete e;
  }

  // Runs the GLib loop and the fakes' waiting answers until `done` or 30 s.
  static bool Spin(const std::function<bool()>& done) {
    gint64 deadline = g_get_monotonic_time() + 30 * G_USEC_PER_SEC;
    // done is tested first, so a condition that already holds returns without running the loop.
    // The deadline is looked at only between calls of done, so one that itself waits, as in
    // WaitText, can run past 30 s.
    while (!done()) {
      if (g_get_monotonic_time() > deadline)
        return false;
      e->accounts.RunPending();
      // Does not block, so the account answers above get a turn on every pass; the 1 ms sleep
      // applies only when GLib has nothing pending.
      g_main_context_iteration(nullptr, FALSE);
      if (!g_main_context_pending(nullptr))
        g_usleep(1000);
    }
    return true;
  }

  // The script is a function body and must use return to give a value. A script error comes back
  // as an object with jsError, no value as JSON null, and unparsable text as a discarded value
  // instead of an exception. A timeout fails the test but does not stop it.
  static Json Run(Platform::WebKitView* view, const std::string& body) {
    std::optional<std::string> json, error;
    bool finished = false;
    view->CallAsync(body, [&](auto j, auto err) {
      json = j;
      error = err;
      finished = true;
    });
    EXPECT_TRUE(Spin([&] { return finished; })) << body;
    if (error)
      return Json{{"jsError", *error}};
    return json ? Json::parse(*json, nullptr, false) : Json();
  }
  static Json Page(const std::string& body) { return Run(e->window->View(), body); }
  // dump turns the selector into a quoted, escaped JavaScript string. The fallback tells a missing
  // element, or a failed script, from one whose text is empty.
  static std::string Text(Platform::WebKitView* view, const std::string& selector) {
    Json t = Run(view, "const el = document.querySelector(" + Json(selector).dump() +
                           "); return el ? el.textContent : null;");
    return t.is_string() ? t.get<std::string>() : "<none>";
  }
  static bool WaitText(Platform::WebKitView* view, const std::string& selector,
                       const std::string& part) {
    return Spin([&] { return Text(view, selector).find(part) != std::string::npos; });
  }
  // A missing element makes the script throw, and the jsError answer is not looked at here, so
  // wait for the element first.
  static void Click(Platform::WebKitView* view, const std::string& selector) {
    Run(view, "document.querySelector(" + Json(selector).dump() + ").click(); return true;");
  }
  // Run alone, a test's page still has to load and sign in; after an earlier test it is signed
  // in. Callers wrap it in ASSERT_NO_FATAL_FAILURE.
  static void SignedIn() {
    auto* view = e->window->View();
    ASSERT_TRUE(Spin(
        [] { return Page("return !!document.querySelector('#signin, [data-tab]');") == true; }));
    if (Page("return !!document.querySelector('#signin');") != true)
      return;
    // The machine list and, further down, the poll result are set before the click, so both are in
    // place when the sign-in asks for them.
    e->machines.next = {true, {TestMachine("m-ready", "Studio")}, false, 0, "", "", ""};
    Page("document.querySelector('#email').value = 'me@example.test'; return true;");
    e->accounts.pollResult = {MagicLinkState::authenticated, "", TestSession("me")};
    Click(view, "#send-link");
    ASSERT_TRUE(WaitText(view, "#machines", "Studio"));
  }
  // Puts the load recorder in front of the scheme; the views register theirs when they are made.
  static void RecordLoads() {
    Platform::WebKitView::RegisterScheme(kAppScheme, [](const std::string& uri) {
      e->loads.push_back(uri);
      return ClientUISchemeHandler(QV_CLIENT_UI, nullptr).Handle(uri);
    });
  }
  // The page, its style and modules came through our scheme, and the page saw no other load.
  static void ExpectOnlyOwnLoads(Platform::WebKitView* view) {
    // loads gathers requests from the whole suite, while the performance entries below belong to
    // the given view. find returning 0 is a prefix match, so a query after the name is accepted.
    for (const char* file :
         {"index.html", "style.css", "js/main.js", "js/bridge.js", "js/panel.js"})
      EXPECT_NE(std::find_if(e->loads.begin(), e->loads.end(),
                             [&](const std::string& u) {
                               return u.find(std::string("quorvane-app://ui/") + file) == 0;
                             }),
                e->loads.end())
          << file;
    // Resource timing lists what the document fetched, not the document itself; index.html is
    // covered by the check on loads above.
    Json urls = Run(view, "return performance.getEntriesByType('resource').map(r => r.name);");
    ASSERT_TRUE(urls.is_array());
    for (const auto& url : urls)
      EXPECT_EQ(url.get<std::string>().rfind("quorvane-app://ui/", 0), 0u) << url;
  }

  static inline Env* e = nullptr;
};

} // namespace Quorvane::Shell::Testing
