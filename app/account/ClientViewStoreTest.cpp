/*
 * Runs the store on a fake clock with hand-driven queues, a scripted helper and routed HTTP
 * replies. The fixture's flags and session are read through the store's hooks at each call, so a
 * test changes the computer's state by plain assignment between steps. What the store does comes
 * back through recorded lists: views, lockdowns, menu tabs, log lines and bearer headers. Helper
 * replies arrive inside the call, but a validation waits until Drain runs the worker and main
 * queues, and a poll waits until Advance moves the clock. The later tests reach the same store
 * through ShellClientView.
 */
#include "app/account/ClientViewStore.h"
#include "app/account/BrandingStore.h"
#include "app/account/ShellAccountServices.h"
#include "platform/core/testing/FakeClock.h"
#include "platform/core/testing/ManualExecutor.h"
#include "platform/core/testing/ManualSerialQueue.h"
#include "platform/credentials/CredentialStore.h"
#include "platform/http/testing/FakeHttpClient.h"

#include <gtest/gtest.h>

#include <deque>
#include <limits>
#include <map>

namespace Quorvane::Account {
namespace {

using nlohmann::json;
using Platform::FakeHttpClient;
using Platform::HttpRequest;
using namespace std::chrono_literals;

// Scripted helper: replies by command, answered at once on the calling (main) thread.
class FakeHelper final : public Kiosk::HelperChannel {
public:
  void Send(json request, double timeout, Done done) override {
    sent.push_back(request);
    timeouts.push_back(timeout);
    std::string cmd = request.value("cmd", "");
    auto& queue = replies[cmd];
    std::optional<json> reply;
    // A command without a script gets no reply, which is how a silent helper looks to the store.
    if (!queue.empty()) {
      reply = queue.front();
      // The last reply stays in the queue, so one scripted status serves each later poll.
      if (queue.size() > 1)
        queue.pop_front();
    }
    // Answering within Send lets tests check the result right after a helper call, without Drain.
    done(reply);
  }
  // Replaces whatever was scripted for the command; passing none makes the helper fall silent.
  void Reply(const std::string& cmd, std::optional<json> reply) { replies[cmd] = {reply}; }
  // Counts from the start of the test, so the expected numbers are running totals.
  size_t Count(const std::string& cmd) const {
    return std::count_if(sent.begin(), sent.end(),
                         [&](const json& r) { return r.value("cmd", "") == cmd; });
  }
  std::map<std::string, std::deque<std::optional<json>>> replies;
  std::vector<json> sent;
  std::vector<double> timeouts;
};

class ClientViewTest : public ::testing::Test {
protected:
  void SetUp() override {
    exec.RunPending();
    ApiClient::Origins origins = ApiClient::Origins::Compiled();
    // The origin must match the host of the route registered below, or the validation would not
    // reach the scripted replies.
    origins.auth = "https://auth.test";
    const ApiClient::Environment api{
        .http = &http, .clock = &clock, .log = [](std::string_view) {}, .origins = origins};
    // Branding gets settings of its own, which keeps its records apart from the keys the tests
    // read and write in the store's settings.
    branding = BrandingStore::Create({.main = &exec,
                                      .worker = &worker,
                                      .settings = &brandingSettings,
                                      .api = api,
                                      .isKioskSession = [] { return false; },
                                      .log = [](std::string_view) {}});
    store = ClientViewStore::Create(
        {.main = &exec,
         .worker = &worker,
         .settings = &settings,
         .credentials = &credentials,
         .api = api,
         .currentSession = [this] { return session; },
         .streamLive = [this] { return live; },
         .helper = &helper,
         .helperInstalled = [this] { return installed; },
         .isKioskUser = [this] { return kioskUser; },
         .isKioskShell = [this] { return kioskShell; },
         .setLockdown = [this](bool on) { lockdown.push_back(on); },
         .setSignInExtraHosts = [this](std::optional<std::vector<std::string>> h) { hosts = h; },
         .applyMenuTab = [this](const std::optional<json>& tab) { menuTabs.push_back(tab); },
         .branding = branding.get(),
         .log = [this](std::string_view line) { lines.emplace_back(line); }});
    store->onChange = [this](ClientView v) { changes.push_back(v); };
    http.Route("POST", "https://auth.test/api/auth/validate", [this](const HttpRequest& r) {
      validations.push_back(r.Header("Authorization").value_or(""));
      // The deque must not be empty when a request arrives. Its last reply is repeated for later
      // requests.
      auto reply = validateReplies.front();
      if (validateReplies.size() > 1)
        validateReplies.pop_front();
      return reply;
    });
  }
  void Drain() {
    // A validation runs on the worker and posts its answer to the main queue, which may post more
    // work, so both are run until a whole pass finds nothing. The clock stands still here, so the
    // poll timer does not fire.
    while (worker.RunPending() + exec.RunPending() > 0) {
    }
  }
  void Advance(std::chrono::milliseconds by) {
    // The next poll timer is armed only after the current answer is handled, so time moves a
    // second at a time with a drain after each step. A part second is rounded up: 1500 ms makes
    // two steps.
    for (auto t = 0ms; t < by; t += 1000ms) {
      exec.Advance(1000ms);
      Drain();
    }
  }
  // Wraps the tenant in the shape ApplyValidation accepts: status 200 and an object under
  // "tenant".
  static Platform::HttpResponse Tenant(json tenant) {
    return FakeHttpClient::Reply(200, json{{"tenant", tenant}}.dump());
  }

  // Declaration order matters: the executor refers to the clock, and the store comes last so that
  // it is destroyed before the fakes its environment points to.
  Platform::FakeClock clock;
  Platform::ManualExecutor exec{clock};
  Platform::ManualSerialQueue worker;
  Platform::MemorySettings settings, brandingSettings;
  Platform::MemoryCredentialStore credentials;
  FakeHttpClient http;
  FakeHelper helper;
  std::shared_ptr<BrandingStore> branding;
  // The default is an ordinary computer without the helper; kiosk tests switch on what they need.
  bool installed = false, kioskUser = false, kioskShell = false, live = false;
  // Signed in by default, as Validate sends nothing without a session.
  std::optional<QuorvaneSession> session = [] {
    QuorvaneSession s;
    s.accessToken = "access";
    return s;
  }();
  std::deque<Platform::HttpResponse> validateReplies = {Tenant({{"id", "t-1"}})};
  std::vector<std::string> validations, lines;
  std::vector<bool> lockdown;
  std::optional<std::vector<std::string>> hosts;
  std::vector<std::optional<json>> menuTabs;
  std::vector<ClientView> changes;
  std::shared_ptr<ClientViewStore> store;
};

TEST_F(ClientViewTest, TenantViewChangesAreStoredAndReported) {
  store->Start();
  Drain();
  EXPECT_EQ(validations, std::vector<std::string>{"Bearer access"});
  EXPECT_TRUE(changes.empty()); // no clientView and nothing stored: both standard
  EXPECT_EQ(store->CurrentView(), ClientView::standard);
  validateReplies = {Tenant({{"id", "t-1"}, {"clientView", "compact"}, {"menuTab", "files"}})};
  // Asks directly instead of waiting for the poll, so the clock need not move.
  store->Validate();
  Drain();
  EXPECT_EQ(changes, std::vector<ClientView>{ClientView::compact});
  EXPECT_EQ(settings.GetString(ClientViewStore::kTenantViewKey), "compact");
  EXPECT_EQ(lines.back(), "[ClientView] tenant view changed to compact");
  EXPECT_EQ(menuTabs.back(), json("files"));
  validateReplies = {Tenant({{"clientView", 3}})}; // not a text: standard
  store->Validate();
  Drain();
  // The number reads as no text and so as standard, which differs from the stored compact and is
  // therefore reported.
  EXPECT_EQ(changes.back(), ClientView::standard);
  // The kiosk view is a kiosk session's alone, whatever the tenant or a settings file says.
  const size_t told = changes.size();
  validateReplies = {Tenant({{"clientView", "kiosk"}})};
  store->Validate();
  Drain();
  // "kiosk" from the tenant is turned into standard, equal to what is stored, so no change is
  // told.
  EXPECT_EQ(changes.size(), told);
  EXPECT_EQ(store->CurrentView(), ClientView::standard);
  // Written past the store to show that the setting is filtered when read too, not just when
  // saved.
  settings.Set(ClientViewStore::kTenantViewKey, "kiosk");
  EXPECT_EQ(store->CurrentView(), ClientView::standard);
}

TEST_F(ClientViewTest, FailedValidationsDoubleTheIntervalUpTo600AndBack) {
  // One of each failure: a refusal, a server error, no answer, a body that does not parse, and a
  // tenant that is not an object. The last one stays and repeats.
  validateReplies = {FakeHttpClient::Reply(401, "{}"), FakeHttpClient::Reply(500, "[]"),
                     FakeHttpClient::NoAnswer(), FakeHttpClient::Reply(200, "not json"),
                     FakeHttpClient::Reply(200, R"({"tenant":"x"})")};
  store->Start();
  Drain();
  // The poll made by Start has already failed here, so the first value is 120, not 60.
  std::vector<double> seen = {store->BackoffSeconds()};
  for (int i = 0; i < 4; ++i) {
    // Waiting exactly the current interval fires one poll per turn: four turns and Start's own
    // poll make the five validations.
    Advance(std::chrono::milliseconds(int64_t(store->BackoffSeconds() * 1000)));
    seen.push_back(store->BackoffSeconds());
  }
  EXPECT_EQ(seen, (std::vector<double>{120, 240, 480, 600, 600}));
  EXPECT_EQ(validations.size(), 5u);
  validateReplies = {Tenant({{"id", "t-1"}})};
  // The wait is still the capped 600 s; the success at its end brings the interval straight back
  // to 60 instead of halving it.
  Advance(600s);
  EXPECT_EQ(store->BackoffSeconds(), 60);

  // Signed out: no request, and the loop keeps its interval.
  session.reset();
  size_t before = validations.size();
  // Three 60 s polls pass without a session. Each ends without a request and leaves the interval
  // alone.
  Advance(180s);
  EXPECT_EQ(validations.size(), before);
  EXPECT_EQ(store->BackoffSeconds(), 60);
}

TEST_F(ClientViewTest, KioskSessionPollsTheHelperAndNeverValidates) {
  installed = true;
  kioskUser = true;
  // kioskShell stays false, so the session begins with this status and not with the launch. That
  // is why a change to kiosk is reported.
  helper.Reply("status", json{{"ok", true},
                              {"enrolled", true},
                              {"kioskSession", true},
                              {"signIn", {{"extraHosts", {"corp.example"}}}}});
  store->Start();
  Drain();
  EXPECT_EQ(store->CurrentView(), ClientView::kiosk);
  EXPECT_EQ(changes, std::vector<ClientView>{ClientView::kiosk});
  EXPECT_EQ(lines.back(), "[ClientView] kiosk session started per the kiosk helper");
  EXPECT_TRUE(lockdown.back());
  EXPECT_EQ(hosts, std::vector<std::string>{"corp.example"});
  // One report goes out with each refresh inside a session, and Start has made one refresh.
  EXPECT_EQ(helper.Count("session.report"), 1u);
  Advance(90s);
  EXPECT_EQ(helper.Count("status"), 4u); // at 0, 30, 60 and 90 s
  EXPECT_TRUE(validations.empty());
  // The report says what is true: signed in, no stream.
  auto reported = [&] {
    // Searches from the end, because each refresh adds another report and the latest is the one in
    // question.
    for (auto it = helper.sent.rbegin(); it != helper.sent.rend(); ++it)
      if (it->value("cmd", "") == "session.report")
        return *it;
    return json();
  };
  EXPECT_EQ(reported(), Kiosk::SessionReport(false, true));
  // Both facts are flipped at once, so a report that swapped them or kept old values would show.
  live = true;
  session.reset();
  store->RefreshHelperStatus();
  EXPECT_EQ(reported(), Kiosk::SessionReport(true, false));

  // A silent helper, or one still starting, keeps the last known status.
  for (const std::optional<json>& reply :
       {std::optional<json>(), std::optional<json>(json{{"ok", false}, {"error", "starting"}})}) {
    // Neither reply may replace the held status, so the session and its lockdown go on.
    helper.Reply("status", reply);
    store->RefreshHelperStatus();
    EXPECT_TRUE(store->IsKioskSession());
    EXPECT_TRUE(lockdown.back());
  }
  // A status of the wrong shape takes the default policy: no extra hosts.
  helper.Reply("status",
               json{{"ok", true}, {"kioskSession", true}, {"signIn", {{"extraHosts", "x"}}}});
  store->RefreshHelperStatus();
  // An empty list, not none: the session still runs, so the allow-list stays in force without
  // extra hosts.
  EXPECT_EQ(hosts, std::vector<std::string>{});

  // kioskUser is still true, so it is the helper's word alone that ends the session. The hosts go
  // to none, which differs from the empty list above.
  helper.Reply("status", json{{"ok", true}, {"kioskSession", false}});
  store->RefreshHelperStatus();
  EXPECT_FALSE(lockdown.back());
  EXPECT_FALSE(hosts);
  EXPECT_EQ(changes.back(), ClientView::standard);
}

// The helper that refuses this account outright (it is no longer the helper's kiosk account and
// not at the seat) has said it is no kiosk session: the kiosk session ends, whatever the launch
// was, and the view leaves kiosk (which takes the live streams with it).
TEST_F(ClientViewTest, AHelperRefusingTheKioskAccountEndsItsKioskSession) {
  installed = true;
  kioskUser = true;
  // With the launch option set, the store is in kiosk mode before the first status. The option
  // stays on through the test, so the end of the session must come from the helper's status.
  kioskShell = true;
  helper.Reply("status", json{{"ok", true}, {"provisioned", true}, {"kioskSession", true}});
  store->Start();
  Drain();
  ASSERT_EQ(store->CurrentView(), ClientView::kiosk);
  ASSERT_TRUE(lockdown.back());

  helper.Reply("status", json{{"ok", false}, {"error", "not_permitted"}});
  store->RefreshHelperStatus();
  EXPECT_FALSE(store->IsKioskSession());
  EXPECT_FALSE(lockdown.back());
  EXPECT_EQ(changes.back(), ClientView::standard);
  EXPECT_EQ(lines.back(), "[ClientView] kiosk session ended per the kiosk helper");
  // The refusal is kept as a status of its own, so its error shows and the earlier provisioned
  // flag is gone.
  EXPECT_EQ(store->KioskStatus()["error"], "not_permitted");
  EXPECT_EQ(store->KioskStatus()["provisioned"], false);
}

TEST_F(ClientViewTest, KioskStatusWithoutTheHelper) {
  // Without the installed marker the refresh finishes within the call and the helper is not asked.
  store->RefreshHelperStatus();
  EXPECT_EQ(
      store->KioskStatus(),
      (json{{"available", false},
            {"enrolled", false},
            {"provisioned", false},
            {"error", nullptr},
            {"signIn", {{"microsoft", true}, {"email", false}, {"extraHosts", json::array()}}}}));
  // Pairing and restart answer within the call too, each with its refusal, before any command is
  // sent.
  std::optional<KioskPairingStart> start;
  store->BeginPairing([&](KioskPairingStart s) { start = s; });
  EXPECT_EQ(start->error, "not_available");
  std::optional<bool> restarted;
  store->RestartNow([&](bool ok) { restarted = ok; });
  EXPECT_EQ(restarted, false);
}

TEST_F(ClientViewTest, PairingAndMaintenanceReplies) {
  installed = true;
  struct Case {
    const char* name;
    std::optional<json> reply;
    std::optional<std::string> code, error;
    int64_t expires;
  };
  // Each row gives the helper's reply and the code, error and expiry expected from it; an empty
  // pair of braces means no value. The text "9" is no integer and falls back to 900, and the text
  // "yes" is no boolean true, so the code beside it is dropped.
  for (const auto& c : std::vector<Case>{
           {"code without expiry", json{{"ok", true}, {"code", "ABCD-1234"}}, "ABCD-1234", {}, 900},
           {"expiry of the wrong type",
            json{{"ok", true}, {"code", "C"}, {"expiresInSeconds", "9"}},
            "C",
            {},
            900},
           {"refused with a word",
            json{{"ok", false}, {"error", "portal_down"}},
            {},
            "portal_down",
            0},
           {"refused without one", json{{"ok", "yes"}, {"code", "C"}}, {}, "pairing_failed", 0},
           {"no reply", std::nullopt, {}, "helper_unreachable", 0},
       }) {
    SCOPED_TRACE(c.name);
    helper.Reply("pair.begin", c.reply);
    std::optional<KioskPairingStart> start;
    store->BeginPairing([&](KioskPairingStart s) { start = s; });
    ASSERT_TRUE(start);
    EXPECT_EQ(start->code, c.code);
    EXPECT_EQ(start->error, c.error);
    EXPECT_EQ(start->expiresInSeconds, c.expires);
  }
  // The long helper timeout, in contrast to the 5 checked for the restart at the end.
  EXPECT_EQ(helper.timeouts.back(), 90);

  // No restartInSeconds is given although a restart is coming, so the check below expects 0 and
  // not none.
  helper.Reply("pair.check", json{{"ok", true}, {"paired", true}, {"restarting", true}});
  helper.Reply("status", json{{"ok", true}, {"enrolled", true}});
  std::optional<KioskPairingCheck> check;
  store->CheckPairing("ABCD", [&](KioskPairingCheck c) { check = c; });
  ASSERT_TRUE(check);
  EXPECT_TRUE(check->paired);
  EXPECT_EQ(check->restartInSeconds, 0);
  EXPECT_EQ(lines.back(), "[ClientView] kiosk enrolled \u2014 provisioned=false restarting=true");
  EXPECT_EQ(store->KioskStatus()["enrolled"], true); // refreshed after the reply
  // The pairing question is second to last because the status refresh follows it. No session
  // report comes after, as this user is not the kiosk user.
  EXPECT_EQ(helper.sent[helper.sent.size() - 2], (json{{"cmd", "pair.check"}, {"code", "ABCD"}}));

  // A refusal without a word gives the caller "failed", while the log shows "?".
  helper.Reply("maintenance", json{{"ok", false}});
  std::optional<std::pair<bool, std::optional<std::string>>> m;
  store->EnterMaintenance("secret", [&](bool ok, std::optional<std::string> e) { m = {ok, e}; });
  EXPECT_EQ(m->second, "failed");
  EXPECT_EQ(lines.back(), "[ClientView] maintenance refused: ?");
  // Looks through each line logged in the test for the maintenance password.
  for (const auto& l : lines)
    EXPECT_EQ(l.find("secret"), std::string::npos);

  helper.Reply("restart.now", json{{"ok", 1}}); // only a Bool true counts
  std::optional<bool> restarted;
  store->RestartNow([&](bool ok) { restarted = ok; });
  EXPECT_EQ(restarted, false);
  EXPECT_EQ(helper.timeouts.back(), 5);
}

TEST_F(ClientViewTest, StartRemovesLeftoverKioskCredentials) {
  settings.Set(ClientViewStore::kExitPasswordKey, "old");
  store->Start();
  // A second start would send a second validation and arm a second poll loop; the count of one
  // below shows that it does nothing.
  store->Start(); // once
  Drain();
  EXPECT_FALSE(settings.Get(ClientViewStore::kExitPasswordKey));
  EXPECT_EQ(validations.size(), 1u);
}

// The program's coming back to the front asks at once, without waiting out the poll's minute: the
// helper, then (outside kiosk mode) the tenant, whose change of view reaches the page. Before the
// store started nothing is asked; in kiosk mode the next poll keeps the kiosk's interval.
TEST_F(ClientViewTest, ActivationAsksTheHelperAndTheTenantAtOnce) {
  installed = true;
  helper.Reply("status", json{{"ok", true}, {"kioskSession", false}});
  ShellClientView view(store);
  // Before Start this must send nothing, neither to the helper nor to the tenant.
  view.Activated();
  Drain();
  EXPECT_EQ(helper.Count("status"), 0u);
  EXPECT_TRUE(validations.empty());

  store->Start();
  Drain();
  ASSERT_EQ(validations.size(), 1u);
  validateReplies = {Tenant({{"id", "t-1"}, {"clientView", "compact"}})};
  Advance(10s); // well inside the poll's interval
  EXPECT_EQ(validations.size(), 1u);
  view.Activated();
  Drain();
  // One status question from Start's poll and one from the activation; the poll's next turn is
  // still 50 s away.
  EXPECT_EQ(helper.Count("status"), 2u);
  EXPECT_EQ(validations.size(), 2u);
  EXPECT_EQ(changes, std::vector<ClientView>{ClientView::compact});
  EXPECT_EQ(store->BackoffSeconds(), 60);

  // A kiosk session: the helper is asked, the tenant not, and the poll keeps the kiosk's 30 s.
  kioskUser = true;
  helper.Reply("status", json{{"ok", true}, {"kioskSession", true}});
  view.Activated();
  Drain();
  EXPECT_EQ(helper.Count("status"), 3u);
  // Unchanged from before: the new status had already made this kiosk mode when the choice to
  // validate was taken.
  EXPECT_EQ(validations.size(), 2u);
  EXPECT_EQ(store->BackoffSeconds(), 30);

  // Activations while the last one's questions are out ask nothing more; once answered, the next
  // asks again.
  kioskUser = false;
  helper.Reply("status", json{{"ok", true}, {"kioskSession", false}});
  validateReplies = {Tenant({{"id", "t-1"}, {"clientView", "compact"}}),
                     Tenant({{"id", "t-1"}, {"clientView", "compact"}})};
  // The helper answers within the first call, but its validation waits on the worker until Drain.
  // The flag is therefore still set for the next two calls, and the three together add one status
  // question and one validation.
  view.Activated();
  view.Activated();
  view.Activated();
  Drain();
  EXPECT_EQ(helper.Count("status"), 4u);
  EXPECT_EQ(validations.size(), 3u);
  // The drained answer has cleared the flag, so this activation asks both again.
  view.Activated();
  Drain();
  EXPECT_EQ(helper.Count("status"), 5u);
  EXPECT_EQ(validations.size(), 4u);
}

// The shell's form: view words, pairing numbers held in an int's range, the
// helper's terminal name after a refresh, the terminal report when the program gives one.
TEST_F(ClientViewTest, TheShellsClientView) {
  installed = true;
  std::vector<std::string> reported;
  // The optional second argument carries the terminal report; here it notes the name and answers
  // at once.
  ShellClientView view(store, [&](const std::string& name, std::function<void(json)> done) {
    reported.push_back(name);
    done(json{{"ok", true}});
  });
  EXPECT_EQ(view.CurrentView(), ClientViewRaw(store->CurrentView()));
  EXPECT_FALSE(view.CurrentIsKiosk());

  helper.Reply("status", json{{"ok", true}, {"enrolled", true}, {"terminalName", "Lobby 2"}});
  bool refreshed = false;
  view.RefreshHelperStatus([&] { refreshed = true; });
  Drain();
  EXPECT_TRUE(refreshed);
  // The name comes from the held status, so it is there only after the refresh.
  EXPECT_EQ(view.TerminalName(), "Lobby 2");
  EXPECT_EQ(view.KioskStatus()["enrolled"], true);
  std::optional<json> report;
  view.TerminalReport(view.TerminalName(), [&](json r) { report = r; });
  EXPECT_EQ(reported, std::vector<std::string>{"Lobby 2"});
  EXPECT_EQ(report, json({{"ok", true}}));

  helper.Reply("pair.begin",
               json{{"ok", true}, {"code", "C"}, {"expiresInSeconds", 99999999999LL}});
  std::optional<int> expires;
  view.BeginPairing([&](std::optional<std::string> code, int seconds, std::optional<std::string>) {
    EXPECT_EQ(code, "C");
    expires = seconds;
  });
  EXPECT_EQ(expires, std::numeric_limits<int>::max());

  // Built without a report function, the view must still answer the caller, with an error in place
  // of silence.
  ShellClientView bare(store);
  std::optional<json> none;
  bare.TerminalReport("x", [&](json r) { none = r; });
  EXPECT_EQ(none, json({{"ok", false}, {"error", "unavailable"}}));
}

} // namespace
} // namespace Quorvane::Account
