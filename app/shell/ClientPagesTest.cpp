// The product pages and the in-stream settings panel in real WebKitGTK under Xvfb, loaded
// through the private scheme and answered by the real bridge and the shell on fakes.

#include "app/shell/MethodTestFixture.h"
#include "app/shell/StreamSettingsPanel.h"
#include "app/shell/WebUIWindow.h"
#include "platform/core/LocalInputHold.h"
#include "platform/testing/XvfbDisplay.h"

#include <gtk/gtk.h>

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

// Answers diag.run with the report the test sets.
struct ScriptedDiagnostics : DiagnosticsRunner {
  Json report = Json{{"ok", true}, {"rows", Json::array()}};
  int runs = 0;
  void Run(std::function<void(Json)> done) override {
    ++runs;
    done(report);
  }
};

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
    ASSERT_TRUE(Platform::Testing::XvfbDisplay::Ensure(&error)) << error;
    e = new Env();
    e->logPath =
        (std::filesystem::temp_directory_path() / ("qv-pages-" + std::to_string(getpid()) + ".log"))
            .string();
    std::filesystem::path pages = QV_CLIENT_UI;

    StreamSettingsPanel::Environment pe;
    pe.main = &e->main;
    pe.timers = &e->timers;
    pe.screens = &e->screens;
    pe.kiosk = &e->kiosk;
    pe.pagesRoot = pages;
    pe.photos = &e->photos;
    pe.streamWindow = [] { return e->streamWindow; };
    pe.kioskFullscreenWindows = [] { return std::vector<GtkWidget*>{}; };
    pe.onOpened = [] {};
    pe.openLink = [](const std::string& uri) { e->opened.push_back(uri); };
    pe.files = &e->files;
    pe.composited = [] { return e->composited; };
    pe.log = [](std::string_view line, std::optional<CSLevel>) { e->logs.emplace_back(line); };
    e->panel = std::make_unique<StreamSettingsPanel>(pe, e->inputHold);

    AppShell::Environment env;
    env.main = &e->main;
    env.clock = &e->clock;
    env.stream = &e->stream;
    env.kiosk = &e->kiosk;
    env.surface = &e->surface;
    env.presentation = &e->presentation;
    env.panel = e->panel.get();
    env.revealer = &e->revealer;
    env.screens = &e->screens;
    env.cameras = [] { return std::vector<Camera>{}; };
    env.clearRemoteSession = [] {};
    env.clearStoredSession = [] { e->accounts.Clear(); };
    env.networkHealth = e->health.Get();
    env.clientView = &e->clientView;
    env.accounts = &e->accounts;
    env.branding = &e->branding;
    env.machines = &e->machines;
    env.api = &e->api;
    env.makeConnectFlow = [] {
      auto flow = std::make_shared<FakeConnectFlow>();
      e->flows.push_back(flow);
      return flow;
    };
    env.controls = &e->controls;
    env.support = &e->support;
    env.diagnostics = &e->diagnostics;
    env.updates = &e->updates;
    env.terminal = &e->terminal;
    env.quit = &e->quit;
    env.links = &e->links;
    env.pasteboard = &e->pasteboard;
    env.settings = &e->settings;
    env.logFilePath = [] { return e->logPath; };
    env.truncateLog = []() -> std::optional<std::string> {
      std::ofstream(e->logPath, std::ios::trunc);
      return std::nullopt;
    };
    env.log = [](std::string_view line, std::optional<CSLevel>) { e->logs.emplace_back(line); };
    env.setRemoteSession = [](const std::string&, const std::string&) {};
    env.resetMicPermission = [] {};
    env.supportCodeSource = [] { return std::string("machine-id-1"); };
    env.newTraceId = [] { return std::string(32, 'a'); };
    e->shell = AppShell::Create(env);
    e->panel->SetShell(e->shell);

    WebUIWindowController::Environment we;
    we.main = &e->main;
    we.screens = &e->screens;
    we.kiosk = &e->kiosk;
    we.presentation = &e->presentation;
    we.pagesRoot = pages;
    we.photos = &e->photos;
    we.openLink = [](const std::string& uri) { e->opened.push_back(uri); };
    we.log = [](std::string_view line, std::optional<CSLevel>) { e->logs.emplace_back(line); };
    we.files = &e->files;
    we.closeRequested = [] { return true; };
    e->window = std::make_unique<WebUIWindowController>(we);
    e->shell->AttachProductUI(e->window.get());
    e->window->Attach(e->shell);
    RecordLoads();
    e->shell->Start();
  }
  static void TearDownTestSuite() {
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
    while (!done()) {
      if (g_get_monotonic_time() > deadline)
        return false;
      e->accounts.RunPending();
      g_main_context_iteration(nullptr, FALSE);
      if (!g_main_context_pending(nullptr))
        g_usleep(1000);
    }
    return true;
  }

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
  static std::string Text(Platform::WebKitView* view, const std::string& selector) {
    Json t = Run(view, "const el = document.querySelector(" + Json(selector).dump() +
                           "); return el ? el.textContent : null;");
    return t.is_string() ? t.get<std::string>() : "<none>";
  }
  static bool WaitText(Platform::WebKitView* view, const std::string& selector,
                       const std::string& part) {
    return Spin([&] { return Text(view, selector).find(part) != std::string::npos; });
  }
  static void Click(Platform::WebKitView* view, const std::string& selector) {
    Run(view, "document.querySelector(" + Json(selector).dump() + ").click(); return true;");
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
    for (const char* file :
         {"index.html", "style.css", "js/main.js", "js/bridge.js", "js/panel.js"})
      EXPECT_NE(std::find_if(e->loads.begin(), e->loads.end(),
                             [&](const std::string& u) {
                               return u.find(std::string("quorvane-app://ui/") + file) == 0;
                             }),
                e->loads.end())
          << file;
    Json urls = Run(view, "return performance.getEntriesByType('resource').map(r => r.name);");
    ASSERT_TRUE(urls.is_array());
    for (const auto& url : urls)
      EXPECT_EQ(url.get<std::string>().rfind("quorvane-app://ui/", 0), 0u) << url;
  }

  static inline Env* e = nullptr;
};

// One walk through the product pages, each step starting where the last one left the page:
// magic-link sign-in to the machine list, starting a machine, connect progress and the
// session-ended banner, then the log viewer's paging and clear.
TEST_F(ClientPages, SignInStartConnectAndLogViewer) {
  Machine off = TestMachine("m-off", "Render box");
  Machine ready = TestMachine("m-ready", "Studio");
  e->machines.views["m-off"] = {MachineState::offline, "Offline", "", "start", false};
  e->machines.next = {true, {off, ready}, false, 0, "", "", ""};
  ASSERT_TRUE(WaitText(e->window->View(), "#signin h1", "Sign in"));
  Page("document.querySelector('#email').value = ' me@example.test '; return true;");
  e->accounts.pollResult = {MagicLinkState::authenticated, "", TestSession("me")};
  Click(e->window->View(), "#send-link");
  ASSERT_TRUE(WaitText(e->window->View(), "#machines", "Studio"));
  EXPECT_EQ(e->accounts.calls[0], "requestMagicLink me@example.test");
  EXPECT_EQ(Page("return document.querySelectorAll('.machine').length;"), 2);
  // The cards fill the list from its left edge: the Refresh row takes no card's place.
  EXPECT_EQ(Page("const list = document.querySelector('#machines').getBoundingClientRect();"
                 "const card = document.querySelector('.machine').getBoundingClientRect();"
                 "return [list.left === card.left, list.width > 2 * card.width];"),
            Json::array({true, true}));
  ExpectOnlyOwnLoads(e->window->View());

  // Start a machine: with two machines listed, the request goes by id.
  e->api.answers = {{200, R"({"message":"Starting Render box"})"}};
  Click(e->window->View(), "[data-uuid='m-off'] .start");
  ASSERT_TRUE(WaitText(e->window->View(), "[data-uuid='m-off'] .result", "Starting Render box"));
  ASSERT_EQ(e->api.requests.size(), 1u);
  EXPECT_EQ(e->api.requests[0].path, "/api/machines/m-off/power") << "two machines: by id";

  // Connect progress, then the session ends.
  Click(e->window->View(), "[data-uuid='m-ready'] .connect");
  ASSERT_TRUE(Spin([] { return !e->flows.empty() && e->flows[0]->onStage; }));
  e->flows[0]->onStage("authorising", 300, "");
  ASSERT_TRUE(WaitText(e->window->View(), "#connect-stage", "Authorising…"));
  e->stream.connection.Set(ConnectionState{ConnectionKind::connected, 0});
  e->flows[0]->Finish(
      ConnectOutcome{true, false, "connected", "t", std::nullopt, 800, {{"ok", true}}});
  ASSERT_TRUE(WaitText(e->window->View(), "#machines", "Studio"));
  e->stream.connection.Set(ConnectionState{ConnectionKind::disconnected, 0});
  ASSERT_TRUE(WaitText(e->window->View(), "#session-ended", "connection to your machine was lost"));

  // The log viewer pages the error entries and clears the file.
  {
    std::ofstream out(e->logPath);
    for (int i = 0; i < 60; ++i)
      out << "[10:00:" << i << "] ERROR failure " << i << "\n";
  }
  Click(e->window->View(), "[data-tab='logs']");
  ASSERT_TRUE(WaitText(e->window->View(), "#log-page", "Page 1 of 2 · 60 errors"));
  EXPECT_EQ(Text(e->window->View(), "#log-entries li .message"), "failure 59");
  Click(e->window->View(), "#log-next");
  ASSERT_TRUE(WaitText(e->window->View(), "#log-page", "Page 2 of 2"));
  EXPECT_EQ(Page("return document.querySelectorAll('#log-entries li').length;"), 10);
  Click(e->window->View(), "#log-clear");
  ASSERT_TRUE(WaitText(e->window->View(), "#log-page", "Page 1 of 1 · 0 errors"));
  EXPECT_EQ(Text(e->window->View(), "#log-status"), "Log cleared.");
}

// The support, diagnostics, preferences and about tabs against the shell's groups.
TEST_F(ClientPages, SupportDiagnosticsPreferencesAndAbout) {
  auto* view = e->window->View();
  // Run alone, the page still has to load and sign in; after the first test it is signed in.
  ASSERT_TRUE(
      Spin([] { return Page("return !!document.querySelector('#signin, [data-tab]');") == true; }));
  if (Page("return !!document.querySelector('#signin');") == true) {
    e->machines.next = {true, {TestMachine("m-ready", "Studio")}, false, 0, "", "", ""};
    Page("document.querySelector('#email').value = 'me@example.test'; return true;");
    e->accounts.pollResult = {MagicLinkState::authenticated, "", TestSession("me")};
    Click(view, "#send-link");
    ASSERT_TRUE(WaitText(view, "#machines", "Studio"));
  }

  e->support.answer = Json{{"ok", true},
                           {"reports",
                            {{{"reference", "R-7"},
                              {"title", "Black screen"},
                              {"unread", 1},
                              {"replies", {{{"author", "Ana"}, {"body", "Try again"}}}}}}},
                           {"unread", 1}};
  Click(view, "[data-tab='support']");
  ASSERT_TRUE(WaitText(view, "#reports", "1 unread"));
  EXPECT_NE(Text(view, "#reports").find("R-7 — Black screen"), std::string::npos);
  EXPECT_NE(Text(view, "#reports .reply").find("Try again"), std::string::npos);

  e->support.calls.clear();
  e->support.answer = Json{{"ok", false}, {"error", "Please give a one-line summary."}};
  Page("document.querySelector('#bug-title').value = 'Frozen';"
       "document.querySelector('#bug-description').value = 'Since 9:00';"
       "document.querySelector('#bug-diagnostics').checked = false; return true;");
  Click(view, "#bug-submit");
  ASSERT_TRUE(WaitText(view, "#bug-status", "Please give a one-line summary."));
  ASSERT_FALSE(e->support.calls.empty());
  Json sent = Json::parse(e->support.calls[0].substr(std::string("submit ").size()));
  EXPECT_EQ(sent["title"], "Frozen");
  EXPECT_EQ(sent["includeDiagnostics"], false);

  e->diagnostics.report = Json{{"ok", true},
                               {"rows",
                                {{{"id", "version"},
                                  {"label", "Client version"},
                                  {"value", "2026-10-15-0001"},
                                  {"status", "info"}},
                                 {{"id", "portal"},
                                  {"label", "Portal"},
                                  {"value", "HTTP 503"},
                                  {"status", "error"},
                                  {"reason", "The service answered HTTP 503."}},
                                 {{"id", "public-ip"},
                                  {"label", "Public address"},
                                  {"value", "Unknown"},
                                  {"status", "warning"},
                                  {"reason", "No STUN server answered."}}}},
                               {"endpointsSource", "built-in"},
                               {"generatedAt", "2026-12-13T05:00:00Z"}};
  Click(view, "[data-tab='diagnostics']");
  ASSERT_TRUE(Spin([] { return Page("return !!document.querySelector('#diag-run');") == true; }));
  Click(view, "#diag-run");
  ASSERT_TRUE(WaitText(view, "#diag-rows", "HTTP 503"));
  EXPECT_EQ(Page("return document.querySelectorAll('#diag-rows tr').length;"), 3);
  // Errors and warnings stand out from the plain rows, each with its reason.
  auto rowLook = [](int row) {
    return Page(
        "const r = document.querySelectorAll('#diag-rows tr')[" + std::to_string(row) +
        "]; return [r.className, getComputedStyle(r.cells[0]).color, r.cells[2].textContent];");
  };
  Json plain = rowLook(0), bad = rowLook(1), warn = rowLook(2);
  EXPECT_EQ(bad[0], "bad");
  EXPECT_EQ(warn[0], "warn");
  EXPECT_NE(bad[1], plain[1]);
  EXPECT_NE(warn[1], plain[1]);
  EXPECT_NE(warn[1], bad[1]);
  EXPECT_EQ(bad[2], "The service answered HTTP 503.");
  EXPECT_EQ(warn[2], "No STUN server answered.");
  EXPECT_EQ(e->diagnostics.runs, 1);

  Click(view, "[data-tab='preferences']");
  ASSERT_TRUE(
      Spin([] { return Page("return !!document.querySelector('#path-preference');") == true; }));
  Page("const s = document.querySelector('#path-preference'); s.value = 'relay';"
       "s.dispatchEvent(new Event('change')); return true;");
  ASSERT_TRUE(WaitText(view, "#prefs-status", "Saved."));
  Click(view, "[data-tab='about']");
  ASSERT_TRUE(WaitText(view, "#about-version", "Version"));
  EXPECT_NE(Text(view, "main").find("Linux"), std::string::npos);
  Click(view, "#check-updates");
  ASSERT_TRUE(WaitText(view, "#update-status", "Checking for updates"));
  EXPECT_EQ(e->updates.checks, std::vector<bool>{true});
  // Preferences survive a tab change: the page reads the stored value back.
  Click(view, "[data-tab='preferences']");
  ASSERT_TRUE(Spin([] {
    return Page("const s = document.querySelector('#path-preference');"
                "return s ? s.value : null;") == "relay";
  }));
  ExpectOnlyOwnLoads(view);
}

// The sign-in page's waits and errors: Enter sends, an address of the wrong shape is refused on
// the page, a check that went unanswered keeps the wait (the link is mailed already), an unknown
// address says what happened and what to do; then the list's Refresh and a connect show their
// stage, time and Cancel, a connect given up shows the reference its text asks to quote, and
// stacked banners leave every header tab and link clickable.
TEST_F(ClientPages, WaitsShowProgressAndErrorsSayWhatToDo) {
  auto* view = e->window->View();
  ASSERT_TRUE(
      Spin([] { return Page("return !!document.querySelector('#signin, [data-tab]');") == true; }));
  if (Page("return !!document.querySelector('#signout');") == true) {
    Click(view, "#signout");
    ASSERT_TRUE(Spin([] { return Page("return !!document.querySelector('#email');") == true; }));
  }
  auto typeAndEnter = [](const std::string& address) {
    Page("const i = document.querySelector('#email'); i.value = " + Json(address).dump() +
         "; i.dispatchEvent(new KeyboardEvent('keydown', {key: 'Enter', bubbles: true}));"
         "return true;");
  };
  e->accounts.calls.clear();
  typeAndEnter("not-an-email");
  ASSERT_TRUE(WaitText(view, "#signin-status", "not a full email address"));
  EXPECT_TRUE(e->accounts.calls.empty());

  e->accounts.pollResult = {MagicLinkState::error, "timed out", std::nullopt, true, 0};
  typeAndEnter("me@example.test");
  ASSERT_TRUE(WaitText(view, "#signin-notice", "didn't answer the last check (timed out)"));
  ASSERT_FALSE(e->accounts.calls.empty());
  EXPECT_EQ(e->accounts.calls[0], "requestMagicLink me@example.test");
  std::string wait = Text(view, "#signin-progress");
  EXPECT_NE(wait.find("We emailed a sign-in link to me@example.test"), std::string::npos) << wait;
  EXPECT_TRUE(std::regex_search(wait, std::regex("[0-9]+ s"))) << wait;
  EXPECT_EQ(Page("return !!document.querySelector('#signin-progress .wait-cancel');"), true);

  e->accounts.pollResult = {MagicLinkState::error, "HTTP 404", std::nullopt, false, 404};
  ASSERT_TRUE(WaitText(view, "#signin-status", "no account for that address"));
  EXPECT_EQ(Text(view, "#signin-status").find("HTTP"), std::string::npos);
  EXPECT_EQ(Page("return !!document.querySelector('#signin-progress');"), false);

  e->machines.next = {true, {TestMachine("m-ready", "Studio")}, false, 0, "", "", ""};
  e->accounts.pollResult = {MagicLinkState::authenticated, "", TestSession("me")};
  typeAndEnter("me@example.test");
  ASSERT_TRUE(WaitText(view, "#machines", "Studio"));

  // Refresh: the wait shows until the answer, and Cancel ends it on the page.
  e->machines.hold = true;
  Click(view, "#refresh-machines");
  ASSERT_TRUE(WaitText(view, "#list-wait", "Asking Quorvane for your machines…"));
  EXPECT_EQ(Page("return document.querySelector('#refresh-machines').disabled;"), true);
  Click(view, "#list-wait .wait-cancel");
  ASSERT_TRUE(Spin([] { return Page("return !document.querySelector('#list-wait');") == true; }));
  EXPECT_EQ(Page("return document.querySelector('#refresh-machines').disabled;"), false);
  e->machines.hold = false;
  for (auto& answer : std::exchange(e->machines.held, {}))
    answer();

  // A connect: its stage, its time so far and a Cancel.
  size_t flows = e->flows.size();
  Click(view, "[data-uuid='m-ready'] .connect");
  ASSERT_TRUE(Spin([&] { return e->flows.size() > flows && e->flows.back()->onStage; }));
  e->flows.back()->onStage("finding-machine", 12000, "");
  ASSERT_TRUE(WaitText(view, "#connect-stage", "Finding your machine…"));
  std::string stage = Text(view, "#connect-stage");
  EXPECT_TRUE(std::regex_search(stage, std::regex("1[2-9] s"))) << stage;
  EXPECT_EQ(Page("return !!document.querySelector('#connect-stage .wait-cancel');"), true);
  // Given up after five minutes: the text asks to quote the reference, so the page shows it.
  const std::string give = "It didn't come online within five minutes. Contact support and quote "
                           "the reference below.";
  Json surface = {{"code", "host_unreachable"},
                  {"title", "This machine isn't responding"},
                  {"message", give},
                  {"showSupportContact", true},
                  {"showTraceId", false},
                  {"traceId", "5e1f0a2b9c"},
                  {"copyText", "code: host_unreachable\ntraceId: 5e1f0a2b9c\n"}};
  Json outcome = {{"ok", false},        {"traceId", "5e1f0a2b9c"},    {"gaveUp", true},
                  {"cancelled", false}, {"code", "host_unreachable"}, {"message", give},
                  {"error", give},      {"surface", surface}};
  e->flows.back()->Finish(ConnectOutcome{false, false, "starting-machine", "5e1f0a2b9c",
                                         "host_unreachable", 300000, outcome});
  ASSERT_TRUE(WaitText(view, "#connect-error", "This machine isn't responding"));
  EXPECT_NE(Text(view, "#connect-error").find("quote the reference below"), std::string::npos);
  EXPECT_EQ(Text(view, "#connect-reference"), "5e1f0a2b9c");

  // The service refuses on a working network: the banner blames the service. Three banners
  // stacked leave every tab and header link the element under its own centre.
  e->health.Get()->RecordRefused(Health::HealthSource::api);
  e->health.Get()->RecordRefused(Health::HealthSource::rendezvous);
  ASSERT_TRUE(WaitText(view, "#network", "Quorvane isn't answering"));
  EXPECT_EQ(Text(view, "#network").find("This device's network connection is unstable"),
            std::string::npos);
  e->shell->Emit("sessionEnded", Json{{"code", "transport_closed"}});
  ASSERT_TRUE(WaitText(view, "#session-ended", "connection to your machine was lost"));
  EXPECT_EQ(Page("return document.querySelectorAll('#banners .banner').length;"), 3);
  EXPECT_EQ(Page("return [...document.querySelectorAll('header button, nav .tab')].filter(b => {"
                 "  const r = b.getBoundingClientRect();"
                 "  return document.elementFromPoint(r.left + r.width / 2, r.top + r.height / 2)"
                 "    !== b; }).map(b => b.textContent);"),
            Json::array());
  e->health.Get()->Record(Health::HealthSource::api, true);
  e->health.Get()->Record(Health::HealthSource::rendezvous, true);
  ASSERT_TRUE(Spin([] { return Page("return !document.querySelector('#network');") == true; }));
}

// Signed out by the service (it no longer accepts the stored sign-in): the sign-in page says
// why. The support form empties after a report is sent, and one's own reply and the unread count
// come back from the service; About's check ends with the answer the app gave; "Show in folder"
// says why the desktop did not show the folder and where the log is.
TEST_F(ClientPages, SupportAboutLogFolderAndASignInTheServiceRefused) {
  auto* view = e->window->View();
  ASSERT_TRUE(
      Spin([] { return Page("return !!document.querySelector('#signin, [data-tab]');") == true; }));
  if (Page("return !!document.querySelector('#signin');") == true) {
    e->machines.next = {true, {TestMachine("m-ready", "Studio")}, false, 0, "", "", ""};
    Page("document.querySelector('#email').value = 'me@example.test'; return true;");
    e->accounts.pollResult = {MagicLinkState::authenticated, "", TestSession("me")};
    Click(view, "#send-link");
    ASSERT_TRUE(WaitText(view, "#machines", "Studio"));
  }
  Json report = {{"reference", "R-9"},
                 {"title", "Frozen"},
                 {"unread", 1},
                 {"replies", {{{"author", "Ana"}, {"body", "Try again"}}}}};
  e->support.answer =
      Json{{"ok", true}, {"reference", "R-9"}, {"reports", {report}}, {"unread", 1}};
  Click(view, "[data-tab='support']");
  ASSERT_TRUE(WaitText(view, "#reports", "1 unread"));
  Page("document.querySelector('#bug-title').value = 'Frozen';"
       "document.querySelector('#bug-description').value = 'Since 9:00'; return true;");
  Click(view, "#bug-submit");
  ASSERT_TRUE(WaitText(view, "#bug-status", "Report R-9 sent."));
  EXPECT_EQ(Page("return [document.querySelector('#bug-title').value,"
                 "document.querySelector('#bug-description').value];"),
            Json::array({"", ""}));

  e->support.calls.clear();
  report["unread"] = 0;
  report["replies"].push_back({{"author", "You"}, {"body", "Still frozen"}});
  e->support.answer = Json{{"ok", true}, {"reports", {report}}, {"unread", 0}};
  Page("const d = document.querySelector(\"details[data-reference='R-9']\"); d.open = true;"
       "d.querySelector('textarea').value = 'Still frozen';"
       "d.querySelector('button').click(); return true;");
  ASSERT_TRUE(WaitText(view, "#reports", "Still frozen"));
  EXPECT_EQ(Text(view, "#reports").find("unread"), std::string::npos);
  EXPECT_NE(std::find(e->support.calls.begin(), e->support.calls.end(), "reply R-9 Still frozen"),
            e->support.calls.end());
  EXPECT_NE(std::find(e->support.calls.begin(), e->support.calls.end(), "myReports"),
            e->support.calls.end());
  EXPECT_EQ(Page("return document.querySelector(\"details[data-reference='R-9']\").open;"), true);

  Click(view, "[data-tab='about']");
  ASSERT_TRUE(WaitText(view, "#about-version", "Version"));
  Click(view, "#check-updates");
  ASSERT_TRUE(WaitText(view, "#update-status", "Checking for updates…"));
  ASSERT_TRUE(e->updates.onMessage);
  e->updates.onMessage("You are on the latest version (2026-10-15-0001).");
  ASSERT_TRUE(WaitText(view, "#update-status", "You are on the latest version"));
  EXPECT_EQ(Text(view, "#update-status").find("Checking"), std::string::npos);

  Click(view, "[data-tab='logs']");
  ASSERT_TRUE(WaitText(view, "#log-page", "Page"));
  e->revealer.failure = "No application on this computer opens folders.";
  Click(view, "#log-reveal");
  ASSERT_TRUE(WaitText(view, "#log-status", "Couldn't show the log folder"));
  std::string status = Text(view, "#log-status");
  EXPECT_NE(status.find("The log file is " + e->logPath), std::string::npos) << status;
  EXPECT_EQ(status.find("terminal"), std::string::npos) << status;
  e->kiosk.lockdown = true;
  Click(view, "#log-reveal");
  ASSERT_TRUE(WaitText(view, "#log-status", "This terminal is locked down"));
  e->kiosk.lockdown = false;

  Click(view, "[data-tab='machines']");
  e->machines.next = {false, {}, false, 0, "", "token_invalid", "Unauthorised"};
  Click(view, "#refresh-machines");
  ASSERT_TRUE(WaitText(view, "#signin-status", "no longer accepts your sign-in"));
  e->machines.next = {true, {TestMachine("m-ready", "Studio")}, false, 0, "", "", ""};
}

TEST_F(ClientPages, KioskPairing) {
  e->clientView.view = "kiosk";
  e->clientView.pairingCode = "QK7-22";
  e->shell->Emit("clientView", e->shell->ClientViewState());
  ASSERT_TRUE(WaitText(e->window->View(), "#kiosk-pairing h1", "Set up this terminal"));
  Click(e->window->View(), "#pairing-begin");
  ASSERT_TRUE(WaitText(e->window->View(), "#pairing-code", "QK7-22"));
  EXPECT_NE(Text(e->window->View(), "#pairing-status").find("expires in 10 minutes"),
            std::string::npos);
}

// The product window's Terminal tab where the helper is installed: once the portal claims the
// code, the tab follows the helper to the enrolled terminal and its maintenance form, rather than
// offering a second pairing of a terminal already paired.
TEST_F(ClientPages, TerminalTabFollowsThePairingToMaintenance) {
  e->clientView.view = "standard";
  e->clientView.kiosk = {{"available", true}, {"enrolled", false}, {"provisioned", false}};
  e->clientView.pairingCode = "QK7-31";
  e->clientView.check = {};
  e->shell->Emit("clientView", e->shell->ClientViewState());
  ASSERT_TRUE(
      Spin([] { return Page("return !!document.querySelector('#signin, [data-tab]');") == true; }));
  if (Page("return !!document.querySelector('#signin');") == true) {
    e->machines.next = {true, {TestMachine("m-ready", "Studio")}, false, 0, "", "", ""};
    Page("document.querySelector('#email').value = 'me@example.test'; return true;");
    e->accounts.pollResult = {MagicLinkState::authenticated, "", TestSession("me")};
    Click(e->window->View(), "#send-link");
  }
  ASSERT_TRUE(Spin(
      [] { return Page("return !!document.querySelector(\"[data-tab='terminal']\");") == true; }));
  Click(e->window->View(), "[data-tab='terminal']");
  ASSERT_TRUE(WaitText(e->window->View(), "#kiosk-pairing h1", "Set up this terminal"));
  Click(e->window->View(), "#pairing-begin");
  ASSERT_TRUE(WaitText(e->window->View(), "#pairing-code", "QK7-31"));
  e->clientView.kiosk = {{"available", true}, {"enrolled", true}, {"provisioned", true}};
  e->clientView.check.paired = true;
  e->clientView.check.provisioned = true;
  ASSERT_TRUE(WaitText(e->window->View(), "#kiosk-state", "kiosk terminal of your organisation"));
  EXPECT_EQ(Page("return !!document.querySelector('#pairing-begin');"), false);
  EXPECT_EQ(Page("return !!document.querySelector('#maintenance-enter');"), true);
  e->clientView.kiosk = {{"provisioned", false}};
  e->clientView.check = {};
  Click(e->window->View(), "[data-tab='machines']");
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
