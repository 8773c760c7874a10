// Preferences, client view, app information, log viewer, telemetry, support, window and shell
// methods and the dispatch of unknown names, through AppShell::Handle on fakes.

#include "app/logging/CSLog.h"
#include "app/shell/testing/MethodTestFixture.h"
#include "platform/core/Clock.h"

#include <sys/utsname.h>

#include <fstream>
#include <regex>
#include <sstream>

using namespace Quorvane;
using namespace Quorvane::Shell;
using namespace Quorvane::Shell::Testing;

namespace {
// Runs the shell's methods by name through the fixture's Call and compares the Json answers, with
// fakes in place of the window, settings, client view, support, link and quit services. A test
// sets fields on a fake, makes the call and then looks at what the fake recorded, so the order of
// the steps within a test matters. The log viewer tests work on real files in a fresh temporary
// folder that they remove themselves, and one of them runs a real CSLog writer. LogEntry and
// MyReportPath are static and are also called directly.
std::filesystem::path TempDir() {
  std::string tmpl = (std::filesystem::temp_directory_path() / "qv-methods-XXXXXX").string();
  // mkdtemp replaces the six X characters in place, so it needs a writable buffer. It also creates
  // the folder, under a name no other run is using.
  return mkdtemp(tmpl.data());
}

class AppMethods : public MethodFixture {};

// Names must match exactly, letter case and spelling included, and the bare prefix "terminal." is
// no method. The error repeats the name as it was asked for.
TEST_F(AppMethods, UnknownNamesAndCaseAreBridgeErrors) {
  for (const char* name : {"Auth.getSession", "auth.getsession", "window.Close", "nothing",
                           "terminal.", "terminal.unknownOp", "stream.minimize"})
    EXPECT_EQ(Call(name), Json({{"bridgeError", std::string("Unknown bridge method ") + name}}));
  // The op comes back as "status", so the prefix has been cut off before the terminal handler sees
  // it.
  EXPECT_EQ(Call("terminal.status"), Json({{"ok", true}, {"op", "status"}}));
}

// The steps share one settings store and build on each other, so they cannot be reordered freely.
// They show that keys are case sensitive, that the number 12 and the text "12" name the same
// entry, and that a set without a value removes the preference. The text of 70000 characters is
// over the limit of 65536 bytes, and the get after it shows that nothing was stored.
TEST_F(AppMethods, Preferences) {
  struct Step {
    const char* method;
    Json args;
    Json want;
  } steps[] = {
      {"prefs.get", {"pathPreference"}, nullptr},
      {"prefs.set", {"pathPreference", "direct"}, {{"ok", true}}},
      {"prefs.get", {"pathPreference"}, "direct"},
      {"prefs.get", {"PathPreference"}, nullptr},
      {"prefs.set", {12, {{"a", 1}}}, {{"ok", true}}},
      {"prefs.get", {12}, {{"a", 1}}},
      {"prefs.get", {"12"}, {{"a", 1}}},
      {"prefs.set", {"pathPreference"}, {{"ok", true}}},
      {"prefs.get", {"pathPreference"}, nullptr},
      {"prefs.set", Json::array(), {{"ok", false}, {"error", "No preference key given."}}},
      {"prefs.get", Json::array(), nullptr},
      {"prefs.set",
       {"big", std::string(70000, 'x')},
       {{"ok", false}, {"error", "That preference is too large to store."}}},
      {"prefs.get", {"big"}, nullptr},
  };
  for (const auto& s : steps)
    EXPECT_EQ(Call(s.method, s.args), s.want) << s.method << " " << s.args.dump();
  // Reads the store directly to pin the prefix and the conversion of the number key to text, which
  // a set and get pair alone would not show.
  EXPECT_EQ(settings.Get("quorvane.ui.12"), Json({{"a", 1}}));
}

// Fields of the fake are changed between calls and stay set, so each answer depends on the lines
// before it.
TEST_F(AppMethods, ClientViewPairingMaintenanceAndTerminalReport) {
  clientView.view = "kiosk";
  clientView.kioskMode = true;
  EXPECT_EQ(Call("view.current"),
            Json({{"view", "kiosk"}, {"isKiosk", true}, {"kiosk", {{"provisioned", false}}}}));
  // One view.current call asks for exactly one refresh of the helper status.
  EXPECT_EQ(clientView.refreshes, 1);
  EXPECT_EQ(Call("view.beginPairing"), Json({{"ok", false}, {"error", "pairing_failed"}}));
  clientView.pairingError = "helper_down";
  EXPECT_EQ(Call("view.beginPairing"), Json({{"ok", false}, {"error", "helper_down"}}));
  // The error set above is still in place, yet the next call succeeds, because a code is what
  // decides the answer.
  clientView.pairingCode = "ABCD-1234";
  EXPECT_EQ(Call("view.beginPairing"),
            Json({{"ok", true}, {"code", "ABCD-1234"}, {"expiresInSeconds", 600}}));
  EXPECT_EQ(Call("view.checkPairing", {"ABCD-1234"}),
            Json({{"paired", false}, {"provisioned", false}}));
  // In order: paired, provisioned, error and the delay before a restart. The error appears next to
  // paired true, and "restarting" is derived from the delay of 10 being there.
  clientView.check = {true, true, std::string("late"), 10};
  EXPECT_EQ(Call("view.checkPairing", {"ABCD-1234"}), Json({{"paired", true},
                                                            {"provisioned", true},
                                                            {"error", "late"},
                                                            {"restarting", true},
                                                            {"restartInSeconds", 10}}));
  EXPECT_EQ(Call("view.enterMaintenance", {"right"}), Json({{"ok", true}}));
  EXPECT_EQ(Call("view.enterMaintenance", {"wrong"}),
            Json({{"ok", false}, {"error", "wrong_password"}}));
  EXPECT_EQ(Call("view.terminalInfo"), Json({{"ok", true}, {"terminalName", "term-7"}}));

  // The full frame matches the window's 1200 by 650. The second rectangle is only 620 high, so a
  // fullscreen result of true shows that the comparison uses the first one.
  screens.screens.push_back(Platform::Screen{{0, 0, 1200, 650}, {0, 0, 1200, 620}, 1, 60, true});
  Json debug = Call("view.debugKiosk");
  // A call without an argument counts as false and leaves kiosk mode off.
  EXPECT_FALSE(ui.kiosk);
  EXPECT_EQ(debug, Json({{"frame", {{"w", 1200.0}, {"h", 650.0}}},
                         {"screen", {{"w", 1200.0}, {"h", 650.0}}},
                         {"fullscreen", true}}));
  // 800 against 1200 is far outside the tolerance of one unit. The fake keeps the width it is
  // given, so turning kiosk mode on does not make the frame full screen.
  ui.frameW = 800;
  EXPECT_EQ(Call("view.debugKiosk", {true})["fullscreen"], false);
  EXPECT_TRUE(ui.kiosk);
}

// The architecture depends on the machine running the test, so it is compared with a uname call
// made here. The system name varies as well and is only required not to be empty.
TEST_F(AppMethods, AppInfoReportsThisPlatform) {
  struct utsname names {};
  ASSERT_EQ(uname(&names), 0);
  Json info = Call("app.info");
  EXPECT_EQ(info["version"], "2026-10-15-0001");
  EXPECT_EQ(info["buildDate"], "2026-10-15-0001");
  EXPECT_EQ(info["platform"], "Linux");
  EXPECT_EQ(info["arch"], names.machine);
  EXPECT_FALSE(info["osVersion"].get<std::string>().empty());
  EXPECT_EQ(info["capabilities"], Json({"updates", "stream.minimise", "network.health"}));
  EXPECT_EQ(Call("app.checkForUpdates"), Json({{"ok", true}, {"state", "native"}}));
  // One entry means one check was started, and true is the argument the handler passes to
  // CheckNow.
  EXPECT_EQ(updates.checks, std::vector<bool>{true});
}

// Covers mixed letter case, both spellings of the warning level, and the fallback to info for an
// unknown word and for null.
TEST_F(AppMethods, LogWriteLevelsAndTelemetry) {
  struct Case {
    Json level;
    CSLevel want;
  } cases[] = {{"ERROR", CSLevel::error}, {"WaRnInG", CSLevel::warning}, {"warn", CSLevel::warning},
               {"debug", CSLevel::debug}, {"notice", CSLevel::info},     {nullptr, CSLevel::info}};
  for (const auto& c : cases) {
    // Cleared for each case, so that a line logged by an earlier one cannot satisfy the check.
    logs.clear();
    EXPECT_EQ(Call("log.write", {c.level, "page line"}), Json({{"ok", true}}));
    EXPECT_TRUE(Logged("[UI] page line", c.want)) << c.level.dump();
  }
  logs.clear();
  EXPECT_EQ(Call("telemetry.trackEvent", {"opened_support"}), Json({{"ok", true}}));
  ASSERT_EQ(logs.size(), 1u);
  EXPECT_EQ(logs[0].first, "[Telemetry] opened_support");
  EXPECT_EQ(logs[0].second, std::nullopt) << "the level is inferred by the log";
}

// The cases cover an explicit level, extra blanks around it, a level inferred from "failed" and
// from "Warning", and the default INFO. The line "[t] plain" shows that the text in brackets need
// not look like a time. The D in each expected value is a placeholder that the loop fills in.
TEST_F(AppMethods, LogEntryParsing) {
  struct Case {
    const char* line;
    Json want;
  } cases[] = {
      {"[10:11:12.345] WARN slow path",
       {{"timestamp", "D"}, {"level", "WARN"}, {"message", "slow path"}}},
      {"[10:11:12.345]   ERROR  two spaces",
       {{"timestamp", "D"}, {"level", "ERROR"}, {"message", " two spaces"}}},
      {"upload failed badly",
       {{"timestamp", "D"}, {"level", "ERROR"}, {"message", "upload failed badly"}}},
      {"a Warning here", {{"timestamp", "D"}, {"level", "WARN"}, {"message", "a Warning here"}}},
      {"[t] plain", {{"timestamp", "D"}, {"level", "INFO"}, {"message", "plain"}}},
  };
  for (const auto& c : cases) {
    Json want = c.want;
    std::string line = c.line;
    bool timed = line[0] == '[';
    // A line with brackets gets the date, a T and the bracket text, so the first case expects
    // 2026-01-02T10:11:12.345. A line without them gets the date alone.
    want["timestamp"] = timed ? "2026-01-02T" + line.substr(1, line.find(']') - 1) : "2026-01-02";
    EXPECT_EQ(AppShell::LogEntry(line, "2026-01-02"), want) << line;
  }
}

// The file mixes 250 error lines with as many INFO lines, a header and a blank line, so a total of
// 250 shows that the rest is left out. The seconds run up to 249, which does no harm because the
// parser copies them unchecked.
TEST_F(AppMethods, LogReadPagesTheErrorEntriesNewestFirst) {
  auto dir = TempDir();
  logPath = (dir / "run.log").string();
  {
    // The inner block closes the stream, which writes out its buffer before the file is read back.
    std::ofstream out(logPath);
    out << "header line\n\n";
    for (int i = 0; i < 250; ++i)
      out << "[00:00:" << i << "] ERROR entry " << i << "\n[00:00] INFO noise\n";
  }
  // Page 3 holds the remaining 250 - 200 = 50 entries and starts at number 49. A pageSize of 5 is
  // raised to 10 and gives 25 pages, 1000 is lowered to 500 and gives one, and 12.5 is not a whole
  // number, so the default of 100 applies. A page far past the end is echoed back with no entries.
  struct Case {
    Json options;
    int64_t page, pageSize, totalPages, count;
    bool hasMore;
    std::string first;
  } cases[] = {
      {Json::object(), 1, 100, 3, 100, true, "entry 249"},
      {{{"page", 2}}, 2, 100, 3, 100, true, "entry 149"},
      {{{"page", 3}}, 3, 100, 3, 50, false, "entry 49"},
      {{{"page", 99999999}}, 99999999, 100, 3, 0, false, ""},
      {{{"page", 0}, {"pageSize", 5}}, 1, 10, 25, 10, true, "entry 249"},
      {{{"page", -3}, {"pageSize", 1000}}, 1, 500, 1, 250, false, "entry 249"},
      {{{"pageSize", 12.5}}, 1, 100, 3, 100, true, "entry 249"},
  };
  for (const auto& c : cases) {
    // Json::array: a braced single Json is a copy under clang and an array under GCC.
    Json reply = Call("log.read", Json::array({c.options}));
    ASSERT_EQ(reply["ok"], true) << c.options.dump();
    EXPECT_EQ(reply["pagination"], Json({{"page", c.page},
                                         {"pageSize", c.pageSize},
                                         {"totalPages", c.totalPages},
                                         {"totalEntries", 250},
                                         {"hasMore", c.hasMore}}))
        << c.options.dump();
    ASSERT_EQ(reply["entries"].size(), size_t(c.count)) << c.options.dump();
    // An empty page has no first entry to compare.
    if (c.count) {
      EXPECT_EQ(reply["entries"][0]["message"], c.first);
    }
  }
  // With the folder gone the file cannot be opened, which leads to the error answer checked next.
  std::filesystem::remove_all(dir);
  EXPECT_EQ(Call("log.read"), Json({{"ok", false}, {"error", "Could not read the log file."}}));
}

// No error entries still means one page in total, so page 1 is in range and hasMore is false.
TEST_F(AppMethods, LogReadOfAFileWithoutErrors) {
  auto dir = TempDir();
  logPath = (dir / "run.log").string();
  // The temporary stream is destroyed at the end of this statement, so the line is in the file
  // before log.read opens it.
  std::ofstream(logPath) << "[1] INFO fine\n";
  EXPECT_EQ(Call("log.read")["pagination"], Json({{"page", 1},
                                                  {"pageSize", 100},
                                                  {"totalPages", 1},
                                                  {"totalEntries", 0},
                                                  {"hasMore", false}}));
  std::filesystem::remove_all(dir);
}

// Uses the real writer, because the clear has to work on a file the writer goes on using: the old
// line must be gone and the next one must be readable.
TEST_F(AppMethods, LogClearEmptiesTheWritersFileAndLaterLinesLandInIt) {
  auto dir = TempDir();
  CSLog::Options options{
      .logFolder = dir, .clock = &Platform::SystemClock::Shared(), .toStandardError = false};
  CSLog log(options);
  logPath = log.LogFilePath();
  // Holds the local log by reference, so it is valid only while this test body runs.
  truncate = [&] { return log.Truncate(); };
  log.Write("[Test] upload failed before the clear");
  // log.read opens the file on its own and sees only what the writer has written out, so each read
  // that expects a new line needs a flush first.
  log.Flush();
  ASSERT_EQ(Call("log.read")["pagination"]["totalEntries"], 1);
  EXPECT_EQ(Call("log.clear"), Json({{"ok", true}}));
  EXPECT_EQ(Call("log.read")["pagination"]["totalEntries"], 0);
  log.Write("[Test] upload failed after the clear");
  log.Flush();
  Json page = Call("log.read");
  // One entry and not two: the line from before the clear did not come back when the writer went
  // on.
  ASSERT_EQ(page["entries"].size(), 1u);
  EXPECT_EQ(page["entries"][0]["message"], "[Test] upload failed after the clear");

  // Replaces the real truncation with one that fails, to check that its text reaches the page
  // unchanged.
  truncate = [] { return std::optional<std::string>("Read-only file system"); };
  EXPECT_EQ(Call("log.clear"), Json({{"ok", false}, {"error", "Read-only file system"}}));
  std::filesystem::remove_all(dir);
}

TEST_F(AppMethods, SupportCodeShapeAndReportPaths) {
  std::regex shape("QRV-[0-9A-F]{4}-[0-9A-F]{4}");
  Json code = Call("telemetry.supportCode");
  ASSERT_TRUE(code.is_string());
  EXPECT_TRUE(std::regex_match(code.get<std::string>(), shape)) << code;
  EXPECT_EQ(Call("telemetry.supportCode"), code) << "stable for one source";
  // SHA-256("abc") begins BA7816BF.
  supportSource = "abc";
  EXPECT_EQ(Call("telemetry.supportCode"), "QRV-BA78-16BF");

  // A space and a slash are escaped and stay within the one segment. The references "." and ".."
  // hold nothing to escape, and a URL parser would take them as steps in the path, so they give no
  // path at all.
  struct Case {
    const char* reference;
    std::optional<std::string> path;
  } cases[] = {
      {"QRV-12", "/api/bugs/mine/QRV-12/seen"},
      {"a b", "/api/bugs/mine/a%20b/seen"},
      {"../admin", "/api/bugs/mine/..%2Fadmin/seen"},
      {"..", std::nullopt},
      {".", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases)
    EXPECT_EQ(AppShell::MyReportPath(c.reference, "seen"), c.path) << c.reference;
  EXPECT_EQ(Call("support.markSeen", {".."}),
            Json({{"ok", false}, {"error", "That report reference is not valid."}}));
  // No reference at all is the page's own slip, told apart from a reference we refuse.
  const size_t before = support.calls.size();
  // For both methods, an empty text and an empty argument list must give the same answer.
  for (const char* method : {"support.markSeen", "support.replyBug"}) {
    EXPECT_EQ(Call(method, {""}), Json({{"ok", false}, {"error", "No report reference given."}}))
        << method;
    EXPECT_EQ(Call(method, Json::array()),
              Json({{"ok", false}, {"error", "No report reference given."}}))
        << method;
  }
  EXPECT_EQ(support.calls.size(), before) << "nothing is sent";
  // The fake records "R 1" with its space, so the service gets the raw reference and not the
  // encoded segment.
  Call("support.replyBug", {"R 1", "thanks"});
  EXPECT_EQ(support.calls.back(), "reply R 1 thanks");
}

TEST_F(AppMethods, WindowCloseAndShellMethods) {
  EXPECT_EQ(Call("window.close"), Json({{"ok", true}}));
  quit.allow = false;
  EXPECT_EQ(Call("window.close"), Json({{"ok", false}, {"error", "kiosk"}}));
  // The refused request counts too: the handler asks each time and reports what it is told.
  EXPECT_EQ(quit.requests, 2);

  // The scheme is matched in any letter case, so "MAILTO:" is accepted. A link with no colon has
  // no scheme and is refused, and null is read as an empty text, which leaves nothing after
  // "Refused to open ".
  struct Case {
    Json link;
    Json want;
  } cases[] = {
      {"https://example.test/help", {{"ok", true}}},
      {"MAILTO:help@example.test", {{"ok", true}}},
      {"ftp://example.test", {{"ok", false}, {"error", "Refused to open ftp://example.test"}}},
      {"file:///etc/passwd", {{"ok", false}, {"error", "Refused to open file:///etc/passwd"}}},
      {"example.test", {{"ok", false}, {"error", "Refused to open example.test"}}},
      {nullptr, {{"ok", false}, {"error", "Refused to open "}}},
  };
  for (const auto& c : cases)
    EXPECT_EQ(Call("shell.openExternal", Json::array({c.link})), c.want) << c.link;
  // Only the two accepted links reached the opener, and the capitals of the second show that it
  // was passed on as written.
  EXPECT_EQ(links.opened,
            (std::vector<std::string>{"https://example.test/help", "MAILTO:help@example.test"}));
  // A link with a permitted scheme can still be turned down by the opener. That gives the error
  // "kiosk" and not the "Refused to open" text.
  links.allow = false;
  EXPECT_EQ(Call("shell.openExternal", {"https://example.test"}),
            Json({{"ok", false}, {"error", "kiosk"}}));

  EXPECT_EQ(Call("shell.copyToClipboard", {"code 42"}), Json({{"ok", true}}));
  EXPECT_EQ(pasteboard.text, "code 42");
  // A call without text overwrites the clipboard with an empty text and does not leave "code 42"
  // there.
  Call("shell.copyToClipboard");
  EXPECT_EQ(pasteboard.text, "");
}

TEST_F(AppMethods, DiagnosticsAndSupportForwarding) {
  EXPECT_EQ(Call("diag.run")["endpointsSource"], "built-in");
  Call("support.submitBug", {{{"title", "Black screen"}}});
  EXPECT_EQ(support.calls.back(), R"(submit {"title":"Black screen"})");
  // A report that is not an object is still forwarded, as an empty one.
  Call("support.submitBug", {"not a report"});
  EXPECT_EQ(support.calls.back(), "submit {}");
  EXPECT_EQ(Call("support.myReports"), Json({{"ok", true}}));
}
} // namespace

namespace {
// Calls the change callback by hand, as the client view would, once for each direction. Each time
// the page must get an event with the new view and the window's kiosk flag must follow it.
TEST_F(AppMethods, ClientViewChangeTellsThePageThenSwitchesTheWindow) {
  clientView.view = "kiosk";
  // Scripts may have run before this point, so the check is for exactly one more and not for a
  // fixed total.
  size_t scripts = ui.scripts.size();
  clientView.onChange();
  ASSERT_EQ(ui.scripts.size(), scripts + 1);
  EXPECT_NE(ui.scripts.back().find("__emit('clientView'"), std::string::npos);
  EXPECT_TRUE(ui.kiosk);
  EXPECT_EQ(Events("clientView").back()["view"], "kiosk");
  clientView.view = "standard";
  clientView.onChange();
  EXPECT_FALSE(ui.kiosk);
  EXPECT_EQ(Events("clientView").back()["view"], "standard");
}
} // namespace
