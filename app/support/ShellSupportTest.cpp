// The bridge's support and diagnostics groups through AppShell::handle, answered by the real
// support code over the account layer's API client, with a scripted HTTP client underneath.

#include "app/support/ShellSupport.h"

#include "app/shell/testing/ShellTestFakes.h"
#include "platform/core/testing/ManualExecutor.h"
#include "platform/http/testing/FakeHttpClient.h"
#include "platform/http/testing/SoupStall.h"
#include "platform/notify/Notifier.h"
#include "platform/notify/testing/RecordingNotifier.h"
#include "platform/settings/Settings.h"
#include "platform/testing/CountingExecutor.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <future>
#include <thread>

namespace Quorvane::Support {
namespace {

using nlohmann::json;
using Platform::FakeHttpClient;
using Platform::HttpRequest;

constexpr char kPortal[] = "https://portal.test";

// The parts over in-memory neighbours and the test portal.
ShellSupportOptions PortalOptions(Platform::MainExecutor& main, Platform::Clock& clock,
                                  Platform::Settings& settings, Platform::Notifier& notifier,
                                  Platform::HttpClient& http) {
  ShellSupportOptions o{.main = &main,
                        .settings = &settings,
                        .notifier = &notifier,
                        .http = &http,
                        .clock = &clock,
                        .origins = {"https://auth.test", "https://machines.test", kPortal},
                        .logFilePath = [] { return std::string("/tmp/quorvane-test.log"); },
                        .log = [](std::string_view) {}};
  return o;
}

class ShellSupport : public ::testing::Test {
protected:
  ShellSupport() {
    main.RunPending(); // this thread is the main one
    accounts.stored = Shell::Testing::TestSession();
    listFile = std::filesystem::temp_directory_path() /
               ("qv-shell-support-" + std::to_string(::getpid()) + ".json");
    std::ofstream(listFile) << R"({"version":1})";
    http.Route("GET", "https://downloads.test/diagnostics/endpoints.json",
               [](const HttpRequest&) { return FakeHttpClient::Reply(404); });
    http.Route("GET", std::string(kPortal) + "/api/bugs/mine", [](const HttpRequest&) {
      return FakeHttpClient::Reply(200, R"({"reports":[],"unread":0})");
    });

    ShellSupportOptions o = PortalOptions(main, main.Clock(), settings, notifier, http);
    o.clientVersion = "2026-10-15-0001";
    o.logFilePath = [] { return std::string("/tmp/quorvane-test.log"); };
    o.builtInEndpointList = listFile;
    o.latestEndpointListUrl = "https://downloads.test/diagnostics/endpoints.json";
    o.log = [this](std::string_view line) {
      std::lock_guard lock(logMutex);
      logs.emplace_back(line);
    };
    parts = MakeShellSupportParts(std::move(o));

    Shell::AppShell::Environment env = neighbours.Environment(main, main.Clock());
    env.accounts = &accounts;
    env.clearStoredSession = [this] { accounts.Clear(); };
    env.settings = &shellSettings;
    env.supportCodeSource = [] { return std::string("machine-1"); };
    Shell::ShellSupportGroups groups;
    parts->Fill(groups);
    env.support = groups.support;
    env.diagnostics = groups.diagnostics;
    shell = Shell::AppShell::Create(env);
    parts->Attach(shell, &accounts);
  }
  ~ShellSupport() override {
    parts.reset(); // joins its queues before the fakes go
    std::filesystem::remove(listFile);
  }

  // Pumps the main thread until the reply has come (a guard against a hang, not a timing check).
  json Call(const std::string& method, json args = json::array()) {
    auto result = std::make_shared<std::optional<Shell::BridgeResult>>();
    shell->Handle(method, args, [result](Shell::BridgeResult r) { *result = std::move(r); });
    auto guard = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!*result && std::chrono::steady_clock::now() < guard) {
      main.RunPending();
      std::this_thread::yield();
    }
    if (!*result)
      return json{{"noReply", true}};
    if (auto* error = std::get_if<Shell::BridgeError>(&**result))
      return json{{"bridgeError", error->Description()}};
    return std::get<json>(**result);
  }

  std::vector<HttpRequest> PortalPosts() {
    std::vector<HttpRequest> out;
    for (const auto& r : http.Requests())
      if (r.method == "POST")
        out.push_back(r);
    return out;
  }

  static std::string Header(const HttpRequest& r, const std::string& name) {
    for (const auto& [k, v] : r.headers)
      if (k == name)
        return v;
    return "";
  }

  Platform::ManualExecutor main;
  Shell::Testing::ShellNeighbours neighbours{main, main.Clock()};
  Shell::Testing::FakeAccounts accounts;
  FakeHttpClient http;
  Platform::MemorySettings settings, shellSettings;
  Platform::RecordingNotifier notifier;
  std::filesystem::path listFile;
  std::mutex logMutex;
  std::vector<std::string> logs;
  std::unique_ptr<ShellSupportParts> parts;
  std::shared_ptr<Shell::AppShell> shell;
};

TEST_F(ShellSupport, ReportReferencesReachThePortalAsOneSegment) {
  for (const char* path : {"/api/bugs/mine/a%2Fb/seen", "/api/bugs/mine/R%201/reply"})
    http.Route("POST", std::string(kPortal) + path,
               [](const HttpRequest&) { return FakeHttpClient::Reply(200, "{}"); });
  EXPECT_EQ(Call("support.markSeen", {"a/b"}), json({{"ok", true}}));
  EXPECT_EQ(Call("support.replyBug", {"R 1", "  thanks  "})["ok"], true);
  EXPECT_EQ(Call("support.markSeen", {".."}),
            json({{"ok", false}, {"error", "That report reference is not valid."}}));
  EXPECT_EQ(Call("support.markSeen", {""}),
            json({{"ok", false}, {"error", "No report reference given."}}));

  auto posts = PortalPosts();
  ASSERT_EQ(posts.size(), 2u);
  EXPECT_EQ(posts[0].url, std::string(kPortal) + "/api/bugs/mine/a%2Fb/seen");
  EXPECT_EQ(Header(posts[0], "Authorization"), "Bearer token-user-1");
  EXPECT_EQ(posts[1].url, std::string(kPortal) + "/api/bugs/mine/R%201/reply");
  EXPECT_EQ(json::parse(posts[1].body), json({{"body", "thanks"}}));
}

TEST_F(ShellSupport, SubmitAndListAnswerAsTheSupportCodeDoes) {
  http.Route("POST", std::string(kPortal) + "/api/bugs", [](const HttpRequest&) {
    return FakeHttpClient::Reply(201, R"({"reference":"BUG-1","emailedTo":"s@x.test"})");
  });
  json filed = Call(
      "support.submitBug",
      {{{"title", "Black screen"}, {"description", "Since 9:00"}, {"includeDiagnostics", false}}});
  EXPECT_EQ(filed["ok"], true) << filed;
  EXPECT_EQ(filed["reference"], "BUG-1");
  EXPECT_EQ(filed["emailedTo"], "s@x.test");
  ASSERT_EQ(PortalPosts().size(), 1u);
  EXPECT_EQ(json::parse(PortalPosts()[0].body)["title"], "Black screen");

  EXPECT_EQ(Call("support.myReports"),
            json({{"ok", true}, {"reports", json::array()}, {"unread", 0}}));
}

TEST_F(ShellSupport, ExpiredTokenSignsOutOnTheMainThread) {
  http.Route("GET", std::string(kPortal) + "/api/bugs/mine",
             [](const HttpRequest&) { return FakeHttpClient::Reply(401); });
  json reply = Call("support.myReports");
  EXPECT_EQ(reply["ok"], false);
  EXPECT_EQ(reply["code"], "token_expired");
  main.RunPending();
  EXPECT_NE(std::find(accounts.calls.begin(), accounts.calls.end(), "clear"), accounts.calls.end());
  EXPECT_FALSE(accounts.stored);
  // Signed out: the next request is refused before it reaches the portal.
  // (counting posts: the reply loop, started at attach, may still be fetching the list)
  size_t before = PortalPosts().size();
  EXPECT_EQ(Call("support.markSeen", {"R-1"})["code"], "token_expired");
  EXPECT_EQ(PortalPosts().size(), before);
}

TEST_F(ShellSupport, DiagnosticsReportDeviceRowsThenEndpoints) {
  json report = Call("diag.run");
  ASSERT_EQ(report["ok"], true) << report;
  EXPECT_EQ(report["endpointsSource"], "built-in");
  EXPECT_TRUE(report["generatedAt"].is_string());
  const json& rows = report["rows"];
  ASSERT_GE(rows.size(), 4u);
  EXPECT_EQ(rows[0]["id"], "version");
  EXPECT_EQ(rows[0]["value"], "2026-10-15-0001");
  EXPECT_EQ(rows[1]["id"], "signed-in");
  EXPECT_EQ(rows[1]["value"], "Yes");
  EXPECT_EQ(rows[2]["id"], "support-code");
  EXPECT_EQ(rows[2]["value"], shell->SupportCode());
  EXPECT_EQ(rows[3]["value"], "/tmp/quorvane-test.log");
}

static size_t ThreadCount() {
  size_t n = 0;
  for ([[maybe_unused]] const auto& t : std::filesystem::directory_iterator("/proc/self/task"))
    ++n;
  return n;
}

// A report filed while the program goes down still hands its log archive over: the queue that
// sends the archives is joined after the worker that files the reports, never before it.
TEST_F(ShellSupport, AReportFiledDuringShutdownStillHandsOverItsLogs) {
  std::mutex mutex;
  std::condition_variable changed;
  bool entered = false, release = false;
  http.Route("POST", std::string(kPortal) + "/api/bugs", [&](const HttpRequest&) {
    std::unique_lock lock(mutex);
    entered = true;
    changed.notify_all();
    changed.wait(lock, [&] { return release; });
    return FakeHttpClient::Reply(201, R"({"reference":"BUG-7"})");
  });
  shell->Handle("support.submitBug", json::array({{{"title", "t"}, {"description", "d"}}}),
                [](Shell::BridgeResult) {});
  for (auto guard = std::chrono::steady_clock::now() + std::chrono::seconds(60);
       std::chrono::steady_clock::now() < guard;) {
    main.RunPending(); // the report's device rows are read here
    std::lock_guard lock(mutex);
    if (entered)
      break;
  }
  size_t before = ThreadCount(); // and the releaser makes one more
  // The filing answers once the parts have joined their first queue.
  std::thread releaser([&] {
    for (auto guard = std::chrono::steady_clock::now() + std::chrono::seconds(60);
         ThreadCount() > before && std::chrono::steady_clock::now() < guard;)
      std::this_thread::yield();
    std::lock_guard lock(mutex);
    release = true;
    changed.notify_all();
  });
  parts.reset();
  releaser.join();
  std::lock_guard lock(logMutex);
  EXPECT_NE(std::find(logs.begin(), logs.end(), "[Bug] BUG-7: no log files to send"), logs.end());
}

// A host over a signed-in account group, on a main thread that runs only when the test says.
class ShellSupportHostTest : public ::testing::Test {
protected:
  ShellSupportHostTest() {
    main.RunPending(); // this thread is the main one
    accounts.stored = Shell::Testing::TestSession("user-7");
  }
  std::unique_ptr<ShellSupportHost> Host(std::chrono::milliseconds mainWait) {
    ShellSupportHost::Environment env{
        .main = counting,
        .logFilePath = [] { return std::string("/logs/run.log"); },
        .diagnostics = {.http = &unrouted, .clock = &main.Clock(), .log = [](std::string_view) {}},
        .mainWait = mainWait};
    auto host = std::make_unique<ShellSupportHost>(env);
    host->Attach({}, &accounts);
    return host;
  }

  Platform::ManualExecutor main;
  FakeHttpClient unrouted;                            // no diagnostics run here
  Platform::Testing::CountingExecutor counting{main}; // the hosts' main thread
  Shell::Testing::FakeAccounts accounts;
};

// The support code reads the shell from its own threads: the main thread answers, and when it
// does not (the program shutting down) the read gives up rather than hang.
TEST_F(ShellSupportHostTest, ReadsOnTheMainThreadOrGivesUp) {
  auto host = Host(std::chrono::milliseconds(50));
  std::optional<SupportSession> unanswered = SupportSession{};
  std::thread([&] { unanswered = host->CurrentSession(); }).join();
  EXPECT_FALSE(unanswered);
  main.RunPending(); // the late read runs into state nobody reads

  auto answered = Host(std::chrono::seconds(60));
  std::optional<SupportSession> session;
  std::atomic<bool> done = false;
  std::thread reader([&] {
    session = answered->CurrentSession();
    done = true;
  });
  while (!done) {
    main.RunPending();
    std::this_thread::yield();
  }
  reader.join();
  ASSERT_TRUE(session);
  EXPECT_EQ(session->accessToken, "token-user-7");
  EXPECT_EQ(session->email, "user-7@example.test");
  EXPECT_EQ(session->userKey, "user-7");
}

// A main thread busy for longer than any fixed wait (a loaded machine) still gets to answer: its
// late answer is the session, not "nobody signed in" (which would clear a valid sign-in). The
// host as the program makes it sets no limit of its own: only the main thread's answer or a
// close ends the read, so the main thread here answers only after the read has reached it.
TEST_F(ShellSupportHostTest, ABusyMainThreadIsNoSignOut) {
  auto host = Host(std::chrono::milliseconds::zero());
  std::optional<SupportSession> session;
  std::atomic<bool> done = false;
  std::thread reader([&] {
    session = host->CurrentSession();
    done = true;
  });
  while (counting.posts == 0)
    std::this_thread::yield();
  EXPECT_FALSE(done) << "the read ended before the main thread ran it";
  while (!done) {
    main.RunPending();
    std::this_thread::yield();
  }
  reader.join();
  ASSERT_TRUE(session);
  EXPECT_EQ(session->userKey, "user-7");
}

// At quit the main thread stops answering: closing the host ends a read that waits (however
// long its wait) and answers every later one at once, so the support queues can join.
TEST_F(ShellSupportHostTest, CloseEndsWaitingReads) {
  auto host = Host(std::chrono::hours(1)); // a hang, not a time-out, if Close wakes nobody
  std::optional<SupportSession> session = SupportSession{};
  std::thread reader([&] { session = host->CurrentSession(); });
  host->Close();
  reader.join();
  EXPECT_FALSE(session);
  std::optional<SupportSession> later = SupportSession{};
  std::thread([&] { later = host->CurrentSession(); }).join();
  EXPECT_FALSE(later);
  main.RunPending(); // a read posted before Close writes into state nobody reads
}

// At shutdown the main thread joins the support threads without running their reads: one that
// waits for a read must give up at once, not hold the program's exit for the whole wait.
TEST(ShellSupportPartsTest, ShutdownDoesNotWaitForAReadTheMainThreadWillNeverRun) {
  Platform::ManualExecutor manual;
  manual.RunPending(); // this thread is the main one
  Platform::Testing::CountingExecutor main(manual);
  Shell::Testing::FakeAccounts accounts;
  accounts.stored = Shell::Testing::TestSession();
  FakeHttpClient http;
  Platform::MemorySettings settings;
  Platform::RecordingNotifier notifier;
  ShellSupportOptions o = PortalOptions(main, manual.Clock(), settings, notifier, http);
  o.mainWait = std::chrono::hours(1);
  auto parts = MakeShellSupportParts(std::move(o));
  Shell::ShellSupportGroups env;
  parts->Fill(env);
  parts->Attach({}, &accounts);

  env.support->MarkSeen("R-1", [](json) {});
  for (auto guard = std::chrono::steady_clock::now() + std::chrono::seconds(60);
       main.posts == 0 && std::chrono::steady_clock::now() < guard;)
    std::this_thread::yield(); // a worker now waits for the session read
  // (attaching started the reply loop too, whose poll may wait for a read of its own)
  ASSERT_GE(main.posts, 1);

  // A watchdog against a hang, not a timing check: should the join wait, it lets the read run.
  std::mutex mutex;
  std::condition_variable changed;
  bool destroyed = false, waited = false;
  std::thread watchdog([&] {
    std::unique_lock lock(mutex);
    if (!changed.wait_for(lock, std::chrono::seconds(60), [&] { return destroyed; })) {
      waited = true;
      lock.unlock();
      manual.RunPending();
    }
  });
  parts.reset();
  {
    std::lock_guard lock(mutex);
    destroyed = true;
  }
  changed.notify_all();
  watchdog.join();
  EXPECT_FALSE(waited);
  EXPECT_EQ(http.RequestCount(), 0u); // the read gave no session: nothing was sent
}

// At quit the reply loop's poll may be stuck in the HTTP library, which here never reports its
// send at all, not even once cancelled: shutting the parts down must still end, with the real
// client underneath.
TEST(ShellSupportPartsTest, ShutdownEndsAPollTheHttpLibraryNeverAnswers) {
  Platform::ManualExecutor main;
  main.RunPending(); // this thread is the main one
  Shell::Testing::FakeAccounts accounts;
  accounts.stored = Shell::Testing::TestSession();
  Platform::SoupHttpClient http;
  Platform::MemorySettings settings;
  Platform::RecordingNotifier notifier;
  auto parts = MakeShellSupportParts(PortalOptions(main, main.Clock(), settings, notifier, http));
  Shell::ShellSupportGroups env;
  parts->Fill(env);
  const size_t heldBefore = Platform::Testing::SoupCallsHeld();
  Platform::Testing::StallSoup(Platform::Testing::SoupStallPoint::send);
  parts->Attach({}, &accounts); // a stored sign-in: the loop polls at once
  // The poll reads the session on this thread, then sends (a guard against a hang only).
  for (auto guard = std::chrono::steady_clock::now() + std::chrono::seconds(60);
       Platform::Testing::SoupCallsHeld() == heldBefore &&
       std::chrono::steady_clock::now() < guard;) {
    main.RunPending();
    std::this_thread::yield();
  }
  Platform::Testing::StallSoup(Platform::Testing::SoupStallPoint::none);
  ASSERT_GT(Platform::Testing::SoupCallsHeld(), heldBefore) << "the poll never sent";

  // A watchdog against a hang, not a timing check.
  std::promise<void> ended;
  std::thread watchdog([done = ended.get_future()] {
    if (done.wait_for(std::chrono::seconds(120)) != std::future_status::ready) {
      std::fprintf(stderr, "the support parts never shut down\n");
      std::_Exit(1);
    }
  });
  parts->Shutdown();
  ended.set_value();
  watchdog.join();
  parts.reset();
}

} // namespace
} // namespace Quorvane::Support
