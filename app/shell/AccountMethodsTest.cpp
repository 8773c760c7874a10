// Sign-in, machine list and power methods, the page records and the refresh loop, through
// AppShell::Handle on fakes and the manual executor.

#include "app/shell/ServiceTexts.h"
#include "app/shell/testing/MethodTestFixture.h"

using namespace Quorvane;
using namespace Quorvane::Shell;
using namespace Quorvane::Shell::Testing;
using namespace std::chrono_literals;

namespace {
// Each test sets what the fakes will return, such as accounts.stored, machines.next or
// api.answers, sends a method by name, and then checks the JSON reply, the events sent to the page
// and the call logs of the fakes. Those logs grow through a test, so they are cleared just before
// a step whose own calls matter. Queued work moves when main.RunPending or accounts.RunPending is
// called, and time when main.Advance is. The stored session links the tests: listing machines
// under it starts the refresh loop, and losing it stops the loop and ends a live session.
class AccountMethods : public MethodFixture {};

// Signed out, the reply carries branding only if some was remembered. Signed in, the tenant's own
// branding replaces it: the remembered accent is #123456, and the reply has #abcdef.
TEST_F(AccountMethods, GetSessionWithoutAndWithASession) {
  EXPECT_EQ(Call("auth.getSession"), Json({{"authenticated", false}}));
  branding.remembered = Json{{"accent", "#123456"}};
  EXPECT_EQ(Call("auth.getSession"),
            Json({{"authenticated", false}, {"branding", {{"accent", "#123456"}}}}));

  accounts.stored = TestSession();
  accounts.stored->tenant["branding"] = Json{{"accent", "#abcdef"}};
  accounts.stored->tenant["menuTab"] = Json{{"title", "Help"}};
  Json state = Call("auth.getSession");
  EXPECT_EQ(state["authenticated"], true);
  EXPECT_EQ(state["user"],
            Json({{"id", "user-1"}, {"email", "user-1@example.test"}, {"name", "Test User"}}));
  EXPECT_EQ(state["tenant"]["branding"], Json({{"accent", "#abcdef"}}));
  // The whole log is compared, so this also shows that the two signed-out calls before it
  // remembered and prefetched nothing.
  EXPECT_EQ(branding.calls, (std::vector<std::string>{"remember tenant-1", "prefetch tenant-1",
                                                      R"(menuTab {"title":"Help"})"}));
  EXPECT_EQ(support.calls, std::vector<std::string>{"startPolling"});
}

// The stored session belongs to tenant-1. With other-tenant remembered last, the count of "forget"
// stays 0; once tenant-1 is the remembered one, the same call brings it to 1.
TEST_F(AccountMethods, BrandingOfThisTenantIsForgottenWhenItHasNoneAnotherTenantsIsKept) {
  accounts.stored = TestSession();
  branding.lastTenant = "other-tenant";
  Call("auth.getSession");
  EXPECT_EQ(std::count(branding.calls.begin(), branding.calls.end(), "forget"), 0);
  branding.lastTenant = "tenant-1";
  Call("auth.getSession");
  EXPECT_EQ(std::count(branding.calls.begin(), branding.calls.end(), "forget"), 1);
}

TEST_F(AccountMethods, IdentityProviderSignInStoresEmitsThenReplies) {
  Json reply = Call("auth.signInMicrosoft");
  EXPECT_EQ(reply["ok"], true);
  EXPECT_EQ(reply["user"]["id"], "user-1");
  // The session is saved under the user's key after the sign-in succeeds, and the exact list rules
  // out a second save.
  EXPECT_EQ(accounts.calls, (std::vector<std::string>{"signIn", "save user-1"}));
  ASSERT_EQ(Events("authState").size(), 1u);
  EXPECT_EQ(Events("authState")[0]["authenticated"], true);
  EXPECT_TRUE(Logged("[Auth] signed in via Microsoft as user-1", CSLevel::notice));
}

// A refused sign-in must not touch a session that is already stored. The "code" key is present
// only for a pending approval; otherwise it is left out, not sent as null.
TEST_F(AccountMethods, IdentityProviderFailuresKeepTheStoredSession) {
  struct Case {
    bool pending;
    Json want;
  } cases[] = {
      {true, {{"ok", false}, {"code", "pending_approval"}, {"error", "Awaiting approval"}}},
      {false, {{"ok", false}, {"error", "Awaiting approval"}}},
  };
  for (const auto& c : cases) {
    // The user key differs from the user-1 a successful sign-in would save, so an overwrite would
    // show in the check below.
    accounts.stored = TestSession("kept");
    accounts.signInResult = AuthFailure{"Awaiting approval", c.pending};
    EXPECT_EQ(Call("auth.signInMicrosoft"), c.want);
    EXPECT_EQ(accounts.stored->userKey, "kept");
    EXPECT_TRUE(Logged("[Auth] Microsoft sign-in failed: Awaiting approval", CSLevel::error));
  }
  // Events are not cleared inside the loop, so this covers both cases at once.
  EXPECT_TRUE(Events("authState").empty());
}

// A missing, null or object argument counts as no address, while a number counts as a wrong one
// and gets the other text. None of them reaches the service, which serviceCalls pins down.
TEST_F(AccountMethods, MagicLinkRequestAndPollReplies) {
  struct Case {
    const char* method;
    Json args;
    Json want;
    size_t serviceCalls;
  } cases[] = {
      {"auth.requestMagicLink",
       Json::array(),
       {{"ok", false}, {"error", "Enter your email address."}},
       0},
      {"auth.requestMagicLink",
       {nullptr},
       {{"ok", false}, {"error", "Enter your email address."}},
       0},
      {"auth.requestMagicLink",
       {Json::object()},
       {{"ok", false}, {"error", "Enter your email address."}},
       0},
      {"auth.requestMagicLink", {" A@B.test "}, {{"ok", true}, {"requestToken", "request-1"}}, 1},
      {"auth.requestMagicLink", {42}, {{"ok", false}, {"error", kNotAnEmailText}}, 0},
      {"auth.pollMagicLink",
       Json::array(),
       {{"status", "error"}, {"error", "No sign-in request in progress."}},
       0},
      {"auth.pollMagicLink", {"request-1"}, {{"status", "pending"}}, 1},
  };
  for (const auto& c : cases) {
    // Cleared for each row, so that the size below counts the calls of this row alone.
    accounts.calls.clear();
    EXPECT_EQ(Call(c.method, c.args), c.want) << c.method << " " << c.args.dump();
    EXPECT_EQ(accounts.calls.size(), c.serviceCalls) << c.args.dump();
  }
  // The last row is the valid poll, and nothing has cleared its log entry since.
  EXPECT_EQ(accounts.calls.back(), "poll request-1");
  accounts.calls.clear();
  Call("auth.requestMagicLink", {" A@B.test "});
  // The two spaces are the log's separator and the address's own leading space: the address is
  // checked for shape but passed on untrimmed.
  EXPECT_EQ(accounts.calls[0], "requestMagicLink  A@B.test ") << "sent unchanged";

  for (auto [state, word] : {std::pair{MagicLinkState::denied, "denied"},
                             std::pair{MagicLinkState::expired, "expired"}}) {
    accounts.pollResult.state = state;
    EXPECT_EQ(Call("auth.pollMagicLink", {"t"}), Json({{"status", word}}));
  }
  // The service's technical wording is replaced, not passed on, when an error has neither a status
  // nor the mark of an unanswered check.
  accounts.pollResult = {MagicLinkState::error, "malformed token response", std::nullopt};
  EXPECT_EQ(Call("auth.pollMagicLink", {"t"}),
            Json({{"status", "error"}, {"error", kSignInUnreadableText}}));
}

// What the page is told when the sign-in goes wrong: what happened and what to do, never a bare
// status; an address of the wrong shape is refused before any request, and a check that got no
// answer keeps the wait going (the link is mailed already).
TEST_F(AccountMethods, MagicLinkFailuresInThePagesWords) {
  // Each address breaks the shape in one way: no at sign, no dot in the domain, nothing before the
  // at sign, a space inside, a domain ending in a dot, two at signs. Spaces around an otherwise
  // good address are accepted, as the test above shows.
  for (const char* address :
       {"not-an-email", "a@b", "@b.test", "a b@c.test", "a@b.", "a@@b.test"}) {
    accounts.calls.clear();
    EXPECT_EQ(Call("auth.requestMagicLink", {address}),
              Json({{"ok", false}, {"error", kNotAnEmailText}}))
        << address;
    EXPECT_TRUE(accounts.calls.empty()) << address;
  }
  // The rows set what decides the text: the flag for an unreachable service, a 404, another
  // status, the service's own message, or none of these. With status 400 and a message, that
  // message is shown as it is.
  struct RequestCase {
    AuthFailure failure;
    std::string want;
  } requests[] = {
      {{"Couldn't reach Quorvane: Connection refused", false, true, 0, ""}, kSignInUnreachableText},
      {{"Quorvane sign-in failed (HTTP 404).", false, false, 404, ""}, kUnknownAddressText},
      {{"Quorvane sign-in failed (HTTP 503).", false, false, 503, ""}, ServiceRefusalText(503)},
      {{"Use your work address.", false, false, 400, "Use your work address."},
       "Use your work address."},
      {{"Quorvane returned an unreadable sign-in response.", false, false, 0, ""},
       kSignInUnreadableText},
  };
  for (const auto& c : requests) {
    accounts.magicLinkResult = c.failure;
    Json reply = Call("auth.requestMagicLink", {"me@example.test"});
    EXPECT_EQ(reply, Json({{"ok", false}, {"error", c.want}})) << c.failure.description;
    // Two of the descriptions contain "HTTP" and a status, so this fails if a description is ever
    // passed through as the error.
    EXPECT_EQ(reply["error"].get<std::string>().find("HTTP"), std::string::npos);
  }
  // The flag after the empty session marks a check that got no answer. With it the status stays
  // "pending" and a notice is added; without it, as with the 404, the wait ends in an error.
  struct PollCase {
    MagicLinkStatus status;
    Json want;
  } polls[] = {
      {{MagicLinkState::error, "timed out", std::nullopt, true, 0},
       {{"status", "pending"}, {"notice", UnansweredPollNotice("timed out")}}},
      {{MagicLinkState::error, "HTTP 404", std::nullopt, false, 404},
       {{"status", "error"}, {"error", kUnknownAddressText}}},
  };
  for (const auto& c : polls) {
    accounts.pollResult = c.status;
    EXPECT_EQ(Call("auth.pollMagicLink", {"t"}), c.want) << c.status.error;
  }
  // A 502 is checked by fragments: the text must hide the status and still tell the person to send
  // a new link.
  accounts.pollResult = {MagicLinkState::error, "HTTP 502", std::nullopt, false, 502};
  std::string text = Call("auth.pollMagicLink", {"t"})["error"];
  EXPECT_EQ(text.find("HTTP"), std::string::npos) << text;
  EXPECT_NE(text.find("send a new link"), std::string::npos) << text;
}

TEST_F(AccountMethods, MagicLinkAuthenticatedStoresAndEmitsAuthStateBeforeTheReply) {
  accounts.pollResult = {MagicLinkState::authenticated, "", TestSession("linked")};
  std::optional<BridgeResult> result;
  size_t eventsAtReply = 0;
  // Handle is called directly so that the callback can count the events at the moment of the
  // reply. Counting them afterwards could not tell an event sent before the reply from one sent
  // after it.
  shell->Handle("auth.pollMagicLink", Json{"t"}, [&](BridgeResult r) {
    result = std::move(r);
    eventsAtReply = Events("authState").size();
  });
  // The request runs on the main executor first, and the accounts fake then delivers its queued
  // answer. The reply exists only after both.
  main.RunPending();
  accounts.RunPending();
  ASSERT_TRUE(result);
  EXPECT_EQ(std::get<Json>(*result)["status"], "authenticated");
  EXPECT_EQ(std::get<Json>(*result)["user"]["id"], "linked");
  EXPECT_EQ(eventsAtReply, 1u);
  EXPECT_EQ(accounts.stored->userKey, "linked");
  EXPECT_TRUE(Logged("[Auth] signed in via magic link as linked", CSLevel::notice));
}

// Signing out needs a running loop and a remembered list to prove that both go, so the test lists
// the machines first.
TEST_F(AccountMethods, SignOutInOrderAndEmitsBeforeReplying) {
  accounts.stored = TestSession();
  machines.next = {true, {TestMachine("m1")}, false, 0, "", "", ""};
  ui.Show();
  Call("machines.list");
  ASSERT_TRUE(shell->MachineRefreshRunning());
  accounts.calls.clear();
  support.calls.clear();
  panel.events.clear();

  std::optional<BridgeResult> result;
  shell->Handle("auth.signOut", Json::array(), [&](BridgeResult r) { result = std::move(r); });
  main.RunPending();
  EXPECT_FALSE(result) << "waits for the website data to be cleared";
  // The cache is dropped by user key after the session is cleared, so the key has to outlive the
  // clear.
  EXPECT_EQ(accounts.calls,
            (std::vector<std::string>{"clear", "forgetCache user-1", "clearWebsiteData"}));
  EXPECT_EQ(support.calls, std::vector<std::string>{"stopPolling"});
  // The loop and the list are gone while the reply is still waiting, so no refresh can run for the
  // old user in between.
  EXPECT_FALSE(shell->MachineRefreshRunning());
  EXPECT_TRUE(shell->LastMachines().empty());
  accounts.RunPending();
  ASSERT_TRUE(result);
  EXPECT_EQ(std::get<Json>(*result), Json({{"ok", true}}));
  // The exact list shows that emptying the remembered machines sends no "machines" event of its
  // own.
  EXPECT_EQ(EventNames(), std::vector<std::string>{"authState"});
  EXPECT_EQ(Events("authState")[0], Json({{"authenticated", false}}));

  int fetches = machines.fetches;
  main.Advance(10min);
  EXPECT_EQ(machines.fetches, fetches) << "the refresh loop ended with the sign-out";
}

// The reply and the "machines" event must be the same record, so the page can treat a listing it
// asked for and one it was sent alike.
TEST_F(AccountMethods, ListRepliesEmitsAndStartsTheRefreshOnce) {
  accounts.stored = TestSession();
  Machine m = TestMachine("m1", "Studio");
  m.fromCache = true;
  // The fields are, in order: success, machines, stale, age in seconds, notice, error code, error
  // text. The later tests fill the same seven by position.
  machines.next = {true, {m}, true, 3600, "Showing your saved list", "", ""};
  Json reply = Call("machines.list");
  EXPECT_EQ(reply["ok"], true);
  EXPECT_EQ(reply["stale"], true);
  EXPECT_EQ(reply["ageSeconds"], 3600);
  EXPECT_EQ(reply["notice"], "Showing your saved list");
  EXPECT_EQ(reply["machines"][0]["fromCache"], true);
  ASSERT_EQ(Events("machines").size(), 1u);
  EXPECT_EQ(Events("machines")[0], reply);
  EXPECT_EQ(machines.cacheKeys, std::vector<std::string>{"user-1"});
  EXPECT_TRUE(shell->MachineRefreshRunning());
  // The loop is already running here, so its timer is part of the count; a second loop would raise
  // it.
  size_t timers = main.TimerCount();
  Call("machines.list");
  EXPECT_EQ(main.TimerCount(), timers) << "a second listing starts no second loop";
}

// A session the keyring would not keep: the list on the page says so at once, the person stays
// signed in, and every list after says so too, ahead of a stale list's own notice.
TEST_F(AccountMethods, ASessionTheKeyringDidNotKeepIsSaidOnTheList) {
  accounts.stored = TestSession();
  machines.next = {true, {TestMachine("m1", "Studio")}, false, 0, "", "", ""};
  // The starting point: with a session that was kept, the notice is empty. This call also accounts
  // for the first of the two events counted below.
  EXPECT_EQ(Call("machines.list")["notice"], "");
  accounts.RefuseToKeep();
  main.RunPending();
  ASSERT_EQ(Events("machines").size(), 2u);
  Json told = Events("machines").back();
  // rfind with position 0 can match only at the start of the text, so this is a "begins with"
  // test.
  EXPECT_EQ(told["notice"].get<std::string>().rfind("You're signed in until you quit", 0), 0u)
      << told;
  // The machines are the ones already sent; only the notice differs from the first event.
  EXPECT_EQ(told["machines"], Events("machines").front()["machines"]);
  EXPECT_TRUE(accounts.stored.has_value());
  machines.next = {true, {TestMachine("m1", "Studio")}, true, 3600, "Showing your saved list", "",
                   ""};
  std::string notice = Call("machines.list")["notice"];
  EXPECT_EQ(notice.rfind("You're signed in until you quit", 0), 0u) << notice;
  EXPECT_NE(notice.find("Showing your saved list"), std::string::npos) << notice;
}

// Without a session, listing replies with no code and sends authState with no reason. When the
// service refuses the token, the reply has a code and the event gives the reason.
TEST_F(AccountMethods, ListFailures) {
  EXPECT_EQ(Call("machines.list"),
            Json({{"ok", false}, {"error", "Your sign-in has expired. Please sign in again."}}));
  EXPECT_EQ(Events("authState").back(), Json({{"authenticated", false}}));

  // Both token codes drop the session. A network failure keeps it, because it says nothing about
  // whether the sign-in is still good.
  struct Case {
    const char* code;
    bool clears;
  } cases[] = {{"token_invalid", true}, {"token_expired", true}, {"network", false}};
  for (const auto& c : cases) {
    accounts.stored = TestSession();
    panel.events.clear();
    machines.next = {false, {}, false, 0, "", c.code, "Something went wrong"};
    EXPECT_EQ(Call("machines.list"),
              Json({{"ok", false}, {"error", "Something went wrong"}, {"code", c.code}}));
    EXPECT_EQ(accounts.stored.has_value(), !c.clears) << c.code;
    EXPECT_EQ(Events("authState").size(), c.clears ? 1u : 0u) << c.code;
    // Holds for the network row as well: a listing that fails does not start the loop, even though
    // the session stays.
    EXPECT_FALSE(shell->MachineRefreshRunning());
    // Signed out by the service, the page says why rather than dropping the person silently.
    if (c.clears) {
      EXPECT_EQ(Events("authState")[0],
                Json({{"authenticated", false}, {"reason", kTokenRefusedText}}))
          << c.code;
    }
  }
}

// A service that forgot the sign-in (restarted) is found by the refresh loop too: the session
// goes, the page is told why, and the loop stops asking with a token nobody accepts.
TEST_F(AccountMethods, RefreshRefusedSignInSignsOutWithAReason) {
  accounts.stored = TestSession();
  machines.next = {true, {TestMachine("m1")}, false, 0, "", "", ""};
  ui.Show();
  Call("machines.list");
  ASSERT_TRUE(shell->MachineRefreshRunning());
  panel.events.clear();
  machines.next = {false, {}, false, 0, "", "token_invalid", "Unauthorised"};
  // One second more than the 60 s pause for a list with machines, so exactly one pass runs and
  // meets the refusal.
  main.Advance(61s);
  EXPECT_FALSE(accounts.stored.has_value());
  ASSERT_EQ(Events("authState").size(), 1u);
  EXPECT_EQ(Events("authState")[0]["reason"], kTokenRefusedText);
  int fetches = machines.fetches;
  main.Advance(10min);
  EXPECT_EQ(machines.fetches, fetches);
}

// A record always has its full set of keys, and unknown values are null. Inside specs it is the
// other way round: parts that are not known are left out, as the machine with just a location
// shows.
TEST_F(AccountMethods, MachineRecordsAndSignature) {
  Machine bare = TestMachine("m1", "Bare");
  Machine full = TestMachine("m2", "Full");
  full.cpuType = "8 cores";
  full.gpuType = "A10";
  full.ramGB = 32;
  full.storageTB = 1.5;
  full.siteName = "Frankfurt";
  full.siteId = "fra";
  full.maintenanceReason = "Disk swap";
  Machine siteOnly = TestMachine("m3", "Site");
  siteOnly.siteId = "ams";
  Machine locationOnly = TestMachine("m4", "Loc");
  locationOnly.siteName = "Paris";
  // The state and texts come from these views, not from the Machine. m1 has no view here and still
  // comes out as "ready".
  machines.views["m2"] = {MachineState::maintenance, "Maintenance", "Back soon", "none", false};
  machines.views["m3"] = {MachineState::inUseByYou, "In use by you", "", "Reconnect", true};

  Json r1 = shell->MachineRecord(bare);
  EXPECT_EQ(r1.size(), 13u);
  EXPECT_EQ(r1["specs"], nullptr);
  EXPECT_EQ(r1["site"], nullptr);
  EXPECT_EQ(r1["usedBy"], nullptr);
  EXPECT_EQ(r1["startedAt"], nullptr);
  EXPECT_EQ(r1["maintenanceReason"], nullptr);
  Json r2 = shell->MachineRecord(full);
  EXPECT_EQ(r2["specs"], Json({{"cpu", "8 cores"},
                               {"gpu", "A10"},
                               {"memory", "32 GB"},
                               {"storage", "1.5 TB"},
                               {"location", "Frankfurt"}}));
  EXPECT_EQ(r2["site"], Json({{"id", "fra"}, {"name", "Frankfurt"}}));
  EXPECT_EQ(r2["state"], "maintenance");
  EXPECT_EQ(r2["maintenanceReason"], "Disk swap");
  // A site needs an id: with no name the id stands in, so "ams" appears twice. A name without an
  // id gives a location in specs but a null site, as m4 shows.
  EXPECT_EQ(shell->MachineRecord(siteOnly)["site"], Json({{"id", "ams"}, {"name", "ams"}}));
  EXPECT_EQ(shell->MachineRecord(siteOnly)["state"], "in-use-by-you") << "the page's word";
  EXPECT_EQ(shell->MachineRecord(locationOnly)["specs"], Json({{"location", "Paris"}}));
  EXPECT_EQ(shell->MachineRecord(locationOnly)["site"], nullptr);

  EXPECT_EQ(AppShell::MachineListSignature(Json::array()), "");
  Json records = {r1, r2};
  // The signature joins id, state and name per machine with "|" and the machines with ";". The
  // refresh loop compares lists by it, so a field outside it cannot cause an event.
  EXPECT_EQ(AppShell::MachineListSignature(records), "m1|ready|Bare;m2|maintenance|Full");
  records[0]["label"] = "Other";
  records[1]["detail"] = "Other";
  EXPECT_EQ(AppShell::MachineListSignature(records), "m1|ready|Bare;m2|maintenance|Full");
}

// An empty string counts as missing, so "_id" wins over an empty "id". A value that is not text,
// such as the number 7, is skipped too.
TEST_F(AccountMethods, UserAndTenantRecordsTakeTheFirstNonEmptyText) {
  EXPECT_EQ(AppShell::UserRecord(Json{{"id", ""}, {"_id", "u2"}, {"mail", "m@x"}}),
            Json({{"id", "u2"}, {"email", "m@x"}, {"name", nullptr}}));
  // Missing id and email become empty strings, but a missing user name is null. A tenant's missing
  // name, below, is an empty string instead.
  EXPECT_EQ(AppShell::UserRecord(Json{{"id", 7}, {"displayName", "D"}}),
            Json({{"id", ""}, {"email", ""}, {"name", "D"}}));
  // Branding that is not an object is left out of the record.
  EXPECT_EQ(shell->TenantRecord(Json{{"tenantId", "t"}, {"slug", "s"}, {"branding", "x"}}),
            Json({{"id", "t"}, {"name", ""}, {"identifier", "s"}}));
}

TEST_F(AccountMethods, RefreshPausesAndSendsOnlyChanges) {
  accounts.stored = TestSession();
  ui.Show();
  machines.next = {true, {}, false, 0, "", "", ""};
  Call("machines.list");
  // Taken after the listing, so the counts below are passes of the loop alone.
  int base = machines.fetches;
  // Empty list: every 15 s until it has been empty for 300 s, then every 60 s.
  main.Advance(15s);
  EXPECT_EQ(machines.fetches, base + 1);
  main.Advance(270s); // 285 s empty
  // 285 s at one pass every 15 s makes 19 passes: one from the first 15 s and 18 from the 270 s.
  EXPECT_EQ(machines.fetches, base + 19);
  main.Advance(14s); // 299 s: the pass at 300 s is still 15 s after the one at 285 s
  EXPECT_EQ(machines.fetches, base + 19);
  main.Advance(1s);
  EXPECT_EQ(machines.fetches, base + 20);
  main.Advance(59s);
  EXPECT_EQ(machines.fetches, base + 20) << "from 300 s empty the pause is 60 s";
  main.Advance(1s);
  // The pass at 300 s set the longer pause, so the next one falls at 360 s.
  EXPECT_EQ(machines.fetches, base + 21);
  EXPECT_TRUE(Events("machines").size() == 1) << "an unchanged list sends nothing";

  machines.next.machines = {TestMachine("m1")};
  // The list was still empty at the last pass, so the 60 s pause applies and the new machine is
  // found exactly one pause later.
  main.Advance(60s);
  EXPECT_EQ(Events("machines").size(), 2u);
  EXPECT_TRUE(Logged("[Machines] list changed on refresh — 1 machine(s)"));
  // The state and the machine's name stay as they were, so the signature does too, and the pass
  // sends nothing.
  machines.views["m1"] = {MachineState::ready, "Other label", "Other detail", "connect", true};
  main.Advance(60s);
  EXPECT_EQ(Events("machines").size(), 2u) << "label and detail are not in the signature";
}

// Each obstacle is given a full 60 s pause, long enough for a pass to come due, and base stays the
// same through all of them.
TEST_F(AccountMethods, RefreshMakesNoFetchWhileBusyOrHidden) {
  accounts.stored = TestSession();
  ui.Show();
  machines.next = {true, {TestMachine("m1")}, false, 0, "", "", ""};
  Call("machines.list");
  int base = machines.fetches;
  SetConnection(ConnectionKind::connected);
  main.Advance(60s);
  SetConnection(ConnectionKind::reconnecting);
  main.Advance(60s);
  // Back to disconnected first, so that the connect attempt is the one thing left to hold the
  // fetch back.
  SetConnection(ConnectionKind::disconnected);
  Call("session.connect", {"m1"}, false); // a connect attempt runs
  main.Advance(60s);
  EXPECT_EQ(machines.fetches, base);
  flows[0]->Finish(ConnectReport{false, true, "connecting", "t", std::nullopt, 0, {}});
  // No time has passed since the check above, so this fetch comes from the end of the attempt, not
  // from the loop.
  EXPECT_EQ(machines.fetches, base + 1) << "the attempt's end asks for the list once";
  base = machines.fetches;
  ui.shown = false;
  main.Advance(60s);
  EXPECT_EQ(machines.fetches, base);
  ui.shown = true;
  main.Advance(60s);
  // A skipped pass must still set the next timer; if it did not, the loop would end at the first
  // busy moment.
  EXPECT_EQ(machines.fetches, base + 1) << "the loop goes on after busy passes";
}

// Power requests: the route chosen by the user's last list, one 404 fallback, the texts.
TEST_F(AccountMethods, PowerRepliesAndRoutes) {
  const std::string kExpired = "Your sign-in has expired. Please sign in again.";
  // Unlike machines.list, a signed-out power request has a code in its reply and leaves the page's
  // sign-in state alone.
  EXPECT_EQ(Call("machines.power", {"m1", "start"}),
            Json({{"ok", false}, {"error", kExpired}, {"code", "token_expired"}}));
  EXPECT_TRUE(Events("authState").empty()) << "power only replies when signed out";
  accounts.stored = TestSession();
  // The action must match exactly, so "Start" is refused just like "stop". An empty id and a
  // missing action get the same reply.
  for (Json args : {Json{"m1", "Start"}, Json{"m1", "stop"}, Json{"", "start"}, Json{"m1"}}) {
    EXPECT_EQ(Call("machines.power", args),
              Json({{"ok", false}, {"error", "Unsupported power action."}}));
  }
  // Ids that could lead to another route are refused before anything is sent: a whole id of "." or
  // "..", or one with an API path inside it.
  for (Json args : {Json{"a/api/vms/b", "start"}, Json{"..", "start"}, Json{".", "restart"}}) {
    EXPECT_EQ(Call("machines.power", args),
              Json({{"ok", false}, {"error", "Refused to address an unowned route."}}));
  }
  EXPECT_TRUE(api.requests.empty());

  // The portal route has no id in its path, so it serves just the case where the requested id is
  // the sole machine listed. Every other id goes to the machine route, and so does the single
  // retry after a portal 404.
  struct Case {
    const char* name;
    std::vector<Machine> list;
    std::string id;
    std::vector<ApiResponse> answers;
    std::vector<std::pair<ApiHost, std::string>> routes;
    Json want;
  } cases[] = {
      {"only machine: portal",
       {TestMachine("m1")},
       "m1",
       {{200, R"({"message":"Starting"})"}},
       {{ApiHost::portal, "/api/machines/my-machine/power"}},
       {{"ok", true}, {"message", "Starting"}}},
      {"portal 404 falls back once",
       {TestMachine("m1")},
       "m1",
       {{404, ""}, {404, ""}},
       {{ApiHost::portal, "/api/machines/my-machine/power"},
        {ApiHost::machineManagement, "/api/machines/m1/power"}},
       {{"ok", false}, {"error", ServiceRefusalText(404)}}},
      {"several machines: machine route",
       {TestMachine("m1"), TestMachine("m2")},
       "m2",
       {{202, "not json"}},
       {{ApiHost::machineManagement, "/api/machines/m2/power"}},
       {{"ok", true}, {"message", "Command sent"}}},
      {"not in the list: machine route, escaped",
       {TestMachine("m1")},
       "a b/../c?",
       {{500, R"({"message":"","error":"Host busy"})"}},
       {{ApiHost::machineManagement, "/api/machines/a%20b%2F..%2Fc%3F/power"}},
       {{"ok", false}, {"error", "Host busy"}}},
      {"no answer",
       {TestMachine("m1")},
       "m1",
       {{std::nullopt, ""}},
       {{ApiHost::portal, "/api/machines/my-machine/power"}},
       {{"ok", false}, {"error", "Couldn't reach Quorvane to send that command."}}},
  };
  for (const auto& c : cases) {
    machines.next = {true, c.list, false, 0, "", "", ""};
    // The route depends on the last list the user got, so each case has to list its machines
    // before the power request.
    Call("machines.list");
    api.requests.clear();
    api.answers = c.answers;
    EXPECT_EQ(Call("machines.power", {c.id, "restart"}), c.want) << c.name;
    // Must stop the test on a mismatch, since the loop below indexes the requests by the expected
    // routes.
    ASSERT_EQ(api.requests.size(), c.routes.size()) << c.name;
    for (size_t i = 0; i < c.routes.size(); ++i) {
      EXPECT_EQ(api.requests[i].host, c.routes[i].first) << c.name;
      EXPECT_EQ(api.requests[i].path, c.routes[i].second) << c.name;
      EXPECT_EQ(api.requests[i].body, Json({{"action", "restart"}})) << c.name;
      EXPECT_EQ(api.requests[i].bearer, "token-user-1") << c.name;
      // Only requests to the portal have a trace id.
      EXPECT_EQ(api.requests[i].traceId.has_value(), c.routes[i].first == ApiHost::portal);
    }
  }
}
} // namespace

// Who sees the machine is whoever is signed in. When the sign-in ends (the person signs out, the
// service refuses it, its time is up, another person signs in) or the kiosk session does, a
// session that is live, coming back or still coming up ends and its windows close, and the page
// hears of that end before the sign-in page shows; the same person keeps their session.
TEST_F(AccountMethods, TheSignInsEndEndsEveryLiveSessionBeforeTheSignInPage) {
  // The disconnect control just logs its call, so this makes the connection really drop, which the
  // shell and the checks below depend on.
  controls.onDisconnect = [this] { stream.connection.Set(ConnectionState{}); };
  struct Case {
    const char* name;
    std::function<void()> end;
    const char* code; // the end the page hears; none: the session goes on
  };
  const Case ends[] = {
      {"signed out", [this] { Call("auth.signOut"); }, "signed_out"},
      {"refused by the service",
       [this] {
         machines.next = {false, {}, false, 0, "", "token_invalid", "Unauthorised"};
         Call("machines.list");
       },
       "signed_out"},
      {"expired",
       [this] {
         accounts.expired = true;
         Call("machines.list");
       },
       "signed_out"},
      {"another person signed in", [this] { accounts.Save(TestSession("user-2")); }, "signed_out"},
      {"the same person again", [this] { accounts.Save(TestSession()); }, nullptr},
      {"the kiosk session ended",
       [this] {
         clientView.view = "standard";
         clientView.onChange();
         main.RunPending();
       },
       "kiosk_ended"},
  };
  for (const auto& c : ends) {
    for (ConnectionKind state :
         {ConnectionKind::connected, ConnectionKind::reconnecting, ConnectionKind::connecting}) {
      const std::string name = std::string(c.name) + " while " +
                               (state == ConnectionKind::connected      ? "connected"
                                : state == ConnectionKind::reconnecting ? "reconnecting"
                                                                        : "connecting");
      // All ends and states share one fixture, so each pass first restores the session, the kiosk
      // view and a stream without video.
      accounts.stored = TestSession();
      accounts.expired = false;
      stream.video.Set(false);
      clientView.view = "kiosk";
      clientView.onChange();
      // Reconnecting is reached through connected, so that session did come up and its end is
      // reported. Connecting is entered directly and stands for one that never did.
      if (state != ConnectionKind::connecting)
        SetConnection(ConnectionKind::connected);
      SetConnection(state);
      stream.video.Set(true);
      main.RunPending();
      // With video running the stream has replaced the page window. If the page were still shown
      // here, the later check that it returns would prove nothing.
      ASSERT_FALSE(ui.shown) << name;
      controls.calls.clear();
      panel.events.clear();
      logs.clear();
      c.end();
      main.RunPending();
      if (!c.code) {
        EXPECT_TRUE(controls.calls.empty()) << name;
        EXPECT_TRUE(surface.front) << name;
        // This case leaves the session alive, so it is ended by hand to keep it out of the next
        // pass.
        SetConnection(ConnectionKind::disconnected);
        continue;
      }
      // Exactly one disconnect is asked for, even if several signals report the same end.
      EXPECT_EQ(controls.calls, std::vector<std::string>{"disconnect"}) << name;
      EXPECT_EQ(stream.connection.Get().kind, ConnectionKind::disconnected) << name;
      EXPECT_TRUE(ui.shown) << name;
      EXPECT_FALSE(surface.front) << name << ": the stream window stayed";
      const auto ended = Events("sessionEnded");
      // The attempt is still disconnected and its windows closed, as checked above; just the event
      // is left out.
      if (state == ConnectionKind::connecting) {
        EXPECT_TRUE(ended.empty()) << name << ": a session that never came up did not end";
        continue;
      }
      ASSERT_EQ(ended.size(), 1u) << name;
      EXPECT_EQ(ended[0], Json({{"code", c.code}})) << name;
      // Told before the page turns to the sign-in.
      const auto names = EventNames();
      const auto endAt = std::find(names.begin(), names.end(), "sessionEnded");
      const auto authAt = std::find(names.begin(), names.end(), "authState");
      // Not every end sends authState, so the order is checked only where it is present. For
      // example, sessionEnded at position 0 and authState at 1 passes.
      if (authAt != names.end()) {
        EXPECT_LT(endAt - names.begin(), authAt - names.begin()) << name;
      }
    }
  }
  // Without a session there is nothing to end.
  accounts.stored = TestSession();
  controls.calls.clear();
  Call("auth.signOut");
  EXPECT_TRUE(controls.calls.empty());
}
