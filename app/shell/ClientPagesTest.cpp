// The product pages in real WebKitGTK under Xvfb, loaded through the private scheme and
// answered by the real bridge and the shell on fakes: sign-in, the machine list and connect, the
// log viewer, support, diagnostics, preferences, about, and the terminal's pairing.

#include "app/shell/StreamSettingsPanel.h"
#include "app/shell/WebUIWindow.h"
#include "app/shell/testing/ClientPagesFixture.h"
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
      ConnectReport{true, false, "connected", "t", std::nullopt, 800, {{"ok", true}}});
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
// Every way a session can end is told in a plain sentence: the machine's reasons (another device
// took over, the join was refused or busy, the machine ended it) and a code the page does not
// know, which is never shown as it is.
TEST_F(ClientPages, AnEndedSessionIsToldInWordsNeverByItsCode) {
  const std::pair<const char*, const char*> cases[] = {
      {"taken_over", "Another device took over this session."},
      {"join_refused", "The device using this machine didn't let this one join."},
      {"join_busy", "This machine is busy with another device, so this one could not join."},
      {"ended_by_host", "Your machine ended the session."},
      {"user_disconnected", "You disconnected."},
      {"a_code_from_later", "The session ended."},
  };
  auto* view = e->window->View();
  ASSERT_TRUE(
      Spin([] { return Page("return !!document.querySelector('#signin, [data-tab]');") == true; }));
  for (const auto& [code, sentence] : cases) {
    SCOPED_TRACE(code);
    e->shell->Emit("sessionEnded", Json{{"code", code}});
    ASSERT_TRUE(WaitText(view, "#session-ended", sentence));
    EXPECT_EQ(Text(view, "#session-ended").find(code), std::string::npos)
        << Text(view, "#session-ended");
  }
  Page("document.querySelector('#session-ended').remove(); return true;");
}

TEST_F(ClientPages, SupportDiagnosticsPreferencesAndAbout) {
  auto* view = e->window->View();
  ASSERT_NO_FATAL_FAILURE(SignedIn());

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
  e->flows.back()->Finish(ConnectReport{false, false, "starting-machine", "5e1f0a2b9c",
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
  ASSERT_NO_FATAL_FAILURE(SignedIn());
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

} // namespace
