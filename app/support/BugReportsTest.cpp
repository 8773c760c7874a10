/*
 * Checks the report handlers against a scripted portal and shell, with no network. Each test
 * builds a fixture, scripts the portal's answer by method and path, calls a handler and then looks
 * at the JSON reply, the recorded requests, the log lines and the uploads asked for. The first
 * test runs a table over the body that is sent, the next covers refusals and failures, and the
 * last two cover the actions on filed reports and the argument conversion. The calls pile up in
 * order within a fixture, so the indexes used depend on the order of the steps.
 */
#include "app/support/BugReports.h"

#include "app/support/SupportTestFakes.h"
#include "platform/core/SerialQueue.h"
#include "platform/core/testing/ManualSerialQueue.h"
#include "platform/settings/Settings.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>

namespace Quorvane::Support {
namespace {

using nlohmann::json;
using Testing::Answer;
using Testing::FakePortal;
using Testing::FakeShell;

// Fixed bytes instead of random ones, so trace ids are the same in each run.
void Counter(uint8_t* out, size_t size) {
  for (size_t i = 0; i < size; ++i)
    out[i] = static_cast<uint8_t>(i);
}

// The handlers hold pointers to the members and the callbacks capture this object, so it must stay
// where it was built and not be copied or moved. The fakes are declared before the handlers and so
// outlive them.
struct Fixture {
  FakeShell shell;
  FakePortal portal;
  Platform::MemorySettings settings;
  Platform::ManualSerialQueue worker, timers;
  std::unique_ptr<SupportReplies> replies;
  std::unique_ptr<BugReports> bugs;
  std::vector<std::pair<std::string, std::string>> uploads;
  std::vector<std::string> lines;
  std::filesystem::path logFile;

  Fixture() {
    // The 4 is the length of ".log", which mkstemps leaves in place after the part it fills in.
    // The call creates the file as well; only its name is needed, so the descriptor is closed.
    std::string pattern = (std::filesystem::temp_directory_path() / "qv-bug-XXXXXX.log").string();
    int fd = ::mkstemps(pattern.data(), 4);
    ::close(fd);
    logFile = pattern;
    // The blank line in the middle is there for the log tail, which is expected to drop it and
    // give "first\nsecond".
    std::ofstream(logFile) << "first\n\nsecond\n";
    auto log = [this](std::string_view l) { lines.emplace_back(l); };
    replies = std::make_unique<SupportReplies>(SupportReplies::Environment{
        &shell, &portal, &settings, nullptr, &worker, &timers, Counter, log});
    // Unlike the app, the upload callback only notes the reference and the token, so tests can
    // tell whether an upload was asked for without one taking place.
    bugs = std::make_unique<BugReports>(BugReports::Environment{
        &shell, &portal, replies.get(), Counter, [this] { return logFile; },
        [this](const std::string& r, const std::string& t) { uploads.emplace_back(r, t); }, log});
    // The answer for a test that scripts nothing else; a later Route for the same key replaces it.
    portal.Route("POST /api/bugs", Answer(201, R"({"reference":"BUG-1","emailedTo":"s@x.test"})"));
  }
  ~Fixture() { std::filesystem::remove(logFile); }
  // Wraps the report as the single argument of a bridge call, the form SubmitBug expects.
  json Submit(json report) { return bugs->SubmitBug(json::array({report})); }
};

// Each case changes one thing in the report or the shell and checks the request body. The reply is
// the same for all of them and is checked in the loop.
TEST(SubmitBug, BodyTable) {
  struct Case {
    const char* name;
    json report;
    std::function<void(FakeShell&)> setup;
    std::function<void(const json& body, double timeout, const Fixture&)> check;
  } cases[] = {
      {"cuts title at 120 and description at 4,000 characters",
       {{"title", "  " + std::string(121, 't') + "\n"}, {"description", std::string(4001, 'd')}},
       nullptr,
       [](const json& b, double timeout, const Fixture&) {
         // Two blanks, 121 letters and a line break went in. Exactly 120 letters come out, which
         // shows that trimming comes before the cut.
         EXPECT_EQ(b["title"], std::string(120, 't'));
         EXPECT_EQ(b["description"], std::string(4000, 'd'));
         EXPECT_EQ(b["supportCode"], "QRV-ABCD-EF01");
         EXPECT_EQ(b["client"]["platform"], "Linux");
         EXPECT_EQ(timeout, 20);
         // With no machine from the page and none active, the key is left out instead of being
         // sent empty.
         EXPECT_FALSE(b.contains("machineUuid"));
         // The switch is for the handler alone and is not passed on to the portal.
         EXPECT_FALSE(b.contains("includeDiagnostics"));
       }},
      {"counts characters, not bytes",
       {{"title", std::string(119, 't') + "éé"}, {"description", "d"}},
       nullptr,
       [](const json& b, double, const Fixture&) {
         // The title has 121 characters in 123 bytes of UTF-8. Cut at 120 characters it keeps one
         // whole é, 121 bytes; a cut at 120 bytes would split that letter.
         EXPECT_EQ(b["title"], std::string(119, 't') + "é");
       }},
      {"includeDiagnostics false sends neither",
       {{"title", "t"}, {"description", "d"}, {"includeDiagnostics", false}},
       nullptr,
       [](const json& b, double, const Fixture& f) {
         EXPECT_FALSE(b.contains("diagnostics"));
         EXPECT_FALSE(b.contains("logTail"));
         // The diagnostics must not even run when declined, not merely be left out of the body.
         EXPECT_EQ(f.shell.diagnosticsRuns, 0);
         EXPECT_TRUE(f.uploads.empty());
       }},
      {"includeDiagnostics \"false\" still sends both",
       {{"title", "t"}, {"description", "d"}, {"includeDiagnostics", "false"}},
       nullptr,
       [](const json& b, double, const Fixture& f) {
         // A string is not the boolean false, so the diagnostics rows, the log tail and the upload
         // all go ahead.
         EXPECT_EQ(b["diagnostics"], json::array({{{"id", "version"}}}));
         EXPECT_EQ(b["logTail"], "first\nsecond");
         EXPECT_EQ(f.uploads,
                   (std::vector<std::pair<std::string, std::string>>{{"BUG-1", "tok-1"}}));
       }},
      {"active machine looked up in the last list",
       {{"title", "t"}, {"description", "d"}},
       [](FakeShell& s) {
         s.activeMachine = "m-2";
         // The id m-2 is listed twice to show that the first entry supplies the names.
         s.machines = {{"m-1", "One", "Site A"}, {"m-2", "Two", "Site B"}, {"m-2", "Dup", "X"}};
       },
       [](const json& b, double, const Fixture&) {
         EXPECT_EQ(b["machineUuid"], "m-2");
         EXPECT_EQ(b["machineName"], "Two");
         EXPECT_EQ(b["siteName"], "Site B");
       }},
      {"the page's machine wins; unknown ids carry no name",
       {{"title", "t"}, {"description", "d"}, {"machineUuid", "M-2"}},
       [](FakeShell& s) {
         // The active machine differs from the page's, and the listed id differs from the page's
         // only in case, so neither may supply a name.
         s.activeMachine = "m-1";
         s.machines = {{"m-2", "Two", "Site B"}};
       },
       [](const json& b, double, const Fixture&) {
         EXPECT_EQ(b["machineUuid"], "M-2");
         EXPECT_FALSE(b.contains("machineName"));
       }},
      {"one valid attachment: 120 s",
       {{"title", "t"},
        {"description", "d"},
        {"attachments", {{{"name", "a.png"}, {"data", "QQ=="}}}}},
       nullptr,
       [](const json& b, double timeout, const Fixture&) {
         // A missing type does not rule an attachment out; it is sent as an empty string.
         EXPECT_EQ(b["attachments"],
                   json::array({{{"name", "a.png"}, {"type", ""}, {"data", "QQ=="}}}));
         EXPECT_EQ(timeout, 120);
       }},
      {"only invalid attachments: none and 20 s",
       {{"title", "t"}, {"description", "d"}, {"attachments", {{{"name", "a.png"}}}}},
       nullptr,
       [](const json& b, double timeout, const Fixture&) {
         // An attachment without data is dropped. As it was the only one, the key goes too and the
         // time-out stays at 20 seconds.
         EXPECT_FALSE(b.contains("attachments"));
         EXPECT_EQ(timeout, 20);
       }},
  };
  for (const Case& c : cases) {
    // A new fixture for each case, so the counts and call index 0 refer to this case alone.
    Fixture f;
    if (c.setup)
      c.setup(f.shell);
    json reply = f.Submit(c.report);
    EXPECT_EQ(reply, json({{"ok", true}, {"reference", "BUG-1"}, {"emailedTo", "s@x.test"}}))
        << c.name;
    // Stops the test before the index below if nothing was sent, and shows that filing makes no
    // second request such as a poll.
    ASSERT_EQ(f.portal.calls.size(), 1u) << c.name;
    const auto& call = f.portal.calls[0];
    EXPECT_EQ(call.token, "tok-1");
    EXPECT_EQ(call.traceId.size(), 32u);
    // Adds the case name to failures inside the check functions, which do not print it themselves.
    SCOPED_TRACE(c.name);
    c.check(*call.body, call.timeout, f);
  }
}

TEST(SubmitBug, AnswersAndRefusals) {
  {
    // A title of blanks and an argument that is not an object meet the same refusal, both before
    // any request.
    Fixture f;
    EXPECT_EQ(f.Submit({{"title", " \n "}, {"description", "d"}})["error"],
              "Please give a one-line summary and a description.");
    EXPECT_EQ(f.bugs->SubmitBug(json::array({"not an object"}))["error"],
              "Please give a one-line summary and a description.");
    EXPECT_TRUE(f.portal.calls.empty());
  }
  {
    Fixture f;
    f.portal.Route("POST /api/bugs", Answer(401));
    EXPECT_EQ(f.Submit({{"title", "t"}, {"description", "d"}}),
              json({{"ok", false}, {"code", "token_expired"}, {"error", kExpiredText}}));
    // A 401 must also end the session, and the sign-out event is the last one the page sees.
    EXPECT_FALSE(f.shell.session);
    EXPECT_EQ(f.shell.events.back(),
              (std::pair<std::string, json>{"authState", {{"authenticated", false}}}));
  }
  {
    Fixture f;
    // A success status with an unreadable body still counts as filed. The reference is then empty,
    // the address comes from the session, and no upload starts.
    f.portal.Route("POST /api/bugs", Answer(200, "not json"));
    json reply = f.Submit({{"title", "t"}, {"description", "d"}});
    EXPECT_EQ(reply, json({{"ok", true}, {"reference", ""}, {"emailedTo", "user@example.test"}}));
    EXPECT_TRUE(f.uploads.empty());
    EXPECT_EQ(f.lines.back(),
              "[Bug] report filed as (no reference) (trace " + f.portal.calls[0].traceId + ")");
  }
  {
    // One fixture for three submissions in a row, so their requests are calls 0, 1 and 2.
    Fixture f;
    f.portal.Route("POST /api/bugs", Answer(422, R"({"error":"Too long"})"));
    json reply = f.Submit({{"title", "t"}, {"description", "d"}});
    EXPECT_EQ(reply,
              json({{"ok", false}, {"error", "Too long"}, {"traceId", f.portal.calls[0].traceId}}));
    // The body is valid JSON but not an object, so there is no error text to take from it and the
    // status is named instead.
    f.portal.Route("POST /api/bugs", Answer(500, "[]"));
    EXPECT_EQ(f.Submit({{"title", "t"}, {"description", "d"}})["error"],
              "The report could not be sent (HTTP 500).");
    EXPECT_EQ(f.lines.back(),
              "[Bug] report rejected: HTTP 500 (trace " + f.portal.calls[1].traceId + ")");
    // A default result stands for a portal that was not reached. The trace id is still returned,
    // as the request had one.
    f.portal.Route("POST /api/bugs", ApiResult{});
    reply = f.Submit({{"title", "t"}, {"description", "d"}});
    EXPECT_EQ(reply["error"], kUnreachableText);
    EXPECT_EQ(reply["traceId"], f.portal.calls[2].traceId);
  }
  {
    Fixture f;
    // With no session the call ends before the portal is asked.
    f.shell.session.reset();
    EXPECT_EQ(f.Submit({{"title", "t"}, {"description", "d"}})["code"], "token_expired");
    EXPECT_TRUE(f.portal.calls.empty());
  }
}

TEST(ReportActions, SeenReplyAndList) {
  Fixture f;
  // Signed out on purpose: the first three calls still report their argument errors, which shows
  // that those checks come before the session check. Only the fourth gets as far as the expired
  // sign-in.
  f.shell.session.reset();
  EXPECT_EQ(f.bugs->MarkSeen(""), json({{"ok", false}, {"error", "No report reference given."}}));
  EXPECT_EQ(f.bugs->ReplyBug("", "x")["error"], "No report reference given.");
  EXPECT_EQ(f.bugs->ReplyBug("R", " \n")["error"], "Type a reply first.");
  EXPECT_EQ(f.bugs->MarkSeen("R")["code"], "token_expired");
  EXPECT_TRUE(f.portal.calls.empty());

  Fixture g;
  // The slash in the reference must be escaped as %2F, so that the reference stays one segment of
  // the path.
  g.portal.Route("POST /api/bugs/mine/A%2FB/reply", Answer(200, R"({"reply":{"id":"r9"}})"));
  g.portal.Route("GET /api/bugs/mine", Answer(200, R"({"reports":[],"unread":0})"));
  json reply = g.bugs->ReplyBug("A/B", std::string(5000, 'x'));
  EXPECT_EQ(reply, json({{"ok", true}, {"reply", {{"id", "r9"}}}}));
  // The reply is cut from 5,000 to 4,000 characters without an error.
  EXPECT_EQ((*g.portal.calls[0].body)["body"], std::string(4000, 'x'));
  // The test steps no queue, so this request was made before ReplyBug returned.
  EXPECT_EQ(g.portal.calls[1].path, "/api/bugs/mine") << "the poll after a reply";
  EXPECT_EQ(g.lines[0], "[Bug] reply sent on A/B");

  // The portal's own error text reaches the page. The next route answers with 204, where an empty
  // body is no failure.
  g.portal.Route("POST /api/bugs/mine/R/seen", Answer(404, R"({"error":"No such report"})"));
  EXPECT_EQ(g.bugs->MarkSeen("R"), json({{"ok", false}, {"error", "No such report"}}));
  g.portal.Route("POST /api/bugs/mine/R/seen", Answer(204, ""));
  EXPECT_EQ(g.bugs->MarkSeen("R"), json({{"ok", true}}));

  g.portal.Route("GET /api/bugs/mine",
                 Answer(200, R"({"reports":[{"reference":"R","x":1}],"unread":2})"));
  // Fields the handler does not know, such as x, reach the page unchanged.
  EXPECT_EQ(g.bugs->MyReports(),
            json({{"ok", true}, {"reports", {{{"reference", "R"}, {"x", 1}}}}, {"unread", 2}}));
  g.portal.Route("GET /api/bugs/mine", Answer(503, ""));
  EXPECT_EQ(g.bugs->MyReports()["error"], "Your reports could not be loaded (HTTP 503).");
  // Kept last because it clears the session; a call after it would be refused without asking the
  // portal.
  g.portal.Route("GET /api/bugs/mine", Answer(401));
  EXPECT_EQ(g.bugs->MyReports()["code"], "token_expired");
  EXPECT_FALSE(g.shell.session);
}

TEST(ReportActions, StringArgumentRule) {
  // One element of each kind: a string, an integer, a fraction, null and an object. The last two
  // give "", as does index 9, past the end.
  json args = json::parse(R"(["a", 12, 1.5, null, {"x":1}])");
  EXPECT_EQ(BugReports::StringArgument(args, 0), "a");
  EXPECT_EQ(BugReports::StringArgument(args, 1), "12");
  EXPECT_EQ(BugReports::StringArgument(args, 2), "1.5");
  EXPECT_EQ(BugReports::StringArgument(args, 3), "");
  EXPECT_EQ(BugReports::StringArgument(args, 4), "");
  EXPECT_EQ(BugReports::StringArgument(args, 9), "");
}

} // namespace
} // namespace Quorvane::Support
