// The broker session request and the machine list against the lab's account service.
#include "app/account/testing/AccountsLab.h"
#include "app/account/MachineList.h"
#include "app/account/SessionTokenClient.h"

#include <gtest/gtest.h>

using namespace Quorvane;
using namespace Quorvane::Account;
using Lab::HttpsReply;
using Lab::LabAccounts;
using nlohmann::json;

namespace AccountsLabTestLocal {
namespace {
// Shared by both suites: the tests look for this exact text in the request header and at the end
// of the log lines.
const std::string kTrace = "00112233445566778899aabbccddeeff";

// The minted token and the two addresses are fixed, so a grant can be compared with them exactly;
// the grant test calls this again for the expected list.
Lab::LabAccounts::Options BrokerOptions() {
  Lab::LabAccounts::Options o;
  o.rendezvousUrls = {"wss://127.0.0.1:1/a", "wss://127.0.0.1:2/b"};
  o.mintSessionToken = [] { return std::string("minted.session.token"); };
  return o;
}
} // namespace

// One good request is made first, and the refusals then change only its machine or its bearer, so
// each code and status can be put down to that one change.
TEST(SessionTokenLab, GrantsForTheCallersMachineAndRefusesOthers) {
  Testing::AccountsLab lab(BrokerOptions());
  lab.Service().AddUser("ann", "ann@lab");
  lab.Service().AddUser("bob", "bob@lab");
  lab.Service().AddMachine("ann", {{"machineUuid", "m-ann"}});
  lab.Service().AddMachine("bob", {{"machineUuid", "m-bob"}});
  std::string token = lab.Service().IssueAccessToken("ann");
  SessionTokenClient client(lab.Api(), lab.log_.Sink());

  auto grant = client.Authorise(token, "m-ann", kTrace);
  ASSERT_TRUE(grant.ok) << grant.errorCode << " " << grant.message;
  EXPECT_EQ(grant.token, "minted.session.token");
  EXPECT_EQ(grant.rendezvousUrls, BrokerOptions().rendezvousUrls);
  ASSERT_TRUE(grant.expiresAt);
  EXPECT_GT(*grant.expiresAt, 0);
  EXPECT_EQ(grant.httpStatus, 200);
  auto sent = lab.Https().Requests(LabAccounts::kBrokerPath).at(0);
  // The whole body is compared as text, so an added field or a space would fail here.
  EXPECT_EQ(sent.body, R"({"machineUuid":"m-ann"})");
  EXPECT_EQ(sent.status, 200);

  // The negative lifetime in the last row gives a bearer that has already run out when it is sent,
  // which must be told apart from one the service never issued: both are 401, with different
  // codes.
  struct Case {
    const char* name;
    std::string bearer, machine;
    std::string code;
    int status;
  } cases[] = {
      {"someone else's machine", token, "m-bob", "not_assigned", 403},
      {"unknown machine", token, "m-none", "target_mismatch", 404},
      {"a bearer not issued here", "x.y.z", "m-ann", "token_invalid", 401},
      {"an expired bearer", lab.Service().IssueAccessToken("ann", -5), "m-ann", "token_expired",
       401},
  };
  for (const auto& c : cases) {
    // Cleared for each case, so the count of one line below is this refusal's own.
    lab.log_.Clear();
    auto r = client.Authorise(c.bearer, c.machine, kTrace);
    EXPECT_FALSE(r.ok) << c.name;
    EXPECT_EQ(r.errorCode, c.code) << c.name;
    EXPECT_EQ(r.httpStatus, c.status) << c.name;
    auto lines = lab.log_.Lines();
    ASSERT_EQ(lines.size(), 1u) << c.name;
    // rfind from position 0 that returns 0 means "starts with". The wording after reason= is the
    // service's and is left unchecked; only the trace at the end is pinned as well.
    EXPECT_EQ(lines[0].rfind("[Session] authorisation refused: HTTP " + std::to_string(c.status) +
                                 " " + c.code + " reason=",
                             0),
              0u)
        << lines[0];
    EXPECT_TRUE(lines[0].ends_with(" trace=" + kTrace)) << lines[0];
  }

  // An empty machine id is refused by the client itself: the request count stays where it was, so
  // nothing reached the service.
  size_t before = lab.Https().RequestCount();
  auto none = client.Authorise(token, "", kTrace);
  EXPECT_EQ(none.errorCode, "target_mismatch");
  EXPECT_EQ(none.message, "No machine was selected.");
  EXPECT_EQ(lab.Https().RequestCount(), before);
}

// Scripted replies pin how a refusal becomes a code and a message. A known code in the body wins
// over the status, whether it stands at the top, inside an error object or as the error text
// itself. Otherwise the status decides: 401 gives token_expired, 403 and 404 session_pass_refused,
// 429 rate_limited, 500 internal, and 502 to 504 service_unavailable.
TEST(SessionTokenLab, TheRefusalTable) {
  Testing::AccountsLab lab(BrokerOptions());
  lab.Service().AddUser("ann", "ann@lab");
  lab.Service().AddMachine("ann", {{"machineUuid", "m-ann"}});
  std::string token = lab.Service().IssueAccessToken("ann");
  SessionTokenClient client(lab.Api(), lab.log_.Sink());
  const std::string fallback = "Quorvane couldn't authorise this session.";
  // Two rows fix the order of the fields. An unknown code ends the search, so no_such_code beside
  // errorCode host_offline still gives token_expired from the 401; an empty code is passed over,
  // so the 418 row takes quota_exceeded from errorCode. Only the row whose body carries a reason
  // expects a log line.
  struct Case {
    int status;
    std::string body;
    std::string code, message;
    bool logs;
  } cases[] = {
      {401, R"({"code":"token_invalid","message":"Nope"})", "token_invalid", "Nope", false},
      {401, R"({"code":"no_such_code"})", "token_expired", fallback, false},
      {401, R"({"code":"no_such_code","errorCode":"host_offline"})", "token_expired", fallback,
       false},
      {401, R"({"error":{"code":"host_offline"}})", "host_offline", fallback, false},
      {409, R"({"error":{"errorCode":"draining"},"detail":"Later"})", "draining", "Later", false},
      {400, R"({"error":"rate_limited","error_description":"Slow down"})", "rate_limited",
       "Slow down", false},
      {403, "", "session_pass_refused", fallback, false},
      {404, "<html>not found</html>", "session_pass_refused", fallback, false},
      {429, "{}", "rate_limited", fallback, false},
      {500, "{}", "internal", fallback, false},
      {502, "{}", "service_unavailable", fallback, false},
      {503, R"({"reason":"maintenance window"})", "service_unavailable", fallback, true},
      {504, "[]", "service_unavailable", fallback, false},
      {418, R"({"code":"","errorCode":"quota_exceeded"})", "quota_exceeded", fallback, false},
  };
  for (const auto& c : cases) {
    lab.log_.Clear();
    // Each case scripts the one reply its request will take, so the service's own checks of the
    // bearer and machine play no part.
    lab.Https().Script(LabAccounts::kBrokerPath, {HttpsReply::Json(c.status, c.body)});
    auto r = client.Authorise(token, "m-ann", kTrace);
    EXPECT_FALSE(r.ok) << c.body;
    EXPECT_EQ(r.errorCode, c.code) << c.status << " " << c.body;
    EXPECT_EQ(r.message, c.message) << c.body;
    EXPECT_EQ(r.httpStatus, c.status);
    EXPECT_EQ(r.token, "");
    auto lines = lab.log_.Lines();
    if (c.logs)
      EXPECT_EQ(lines, std::vector<std::string>{"[Session] authorisation refused: HTTP 503 "
                                                "service_unavailable reason=maintenance window "
                                                "trace=" +
                                                kTrace});
    else
      EXPECT_TRUE(lines.empty()) << c.body;
  }
  // Incomplete grants and no answer at all. The mint may be sent twice: dropped on the kept
  // connection, it is sent again on a new one, which is dropped too.
  lab.Https().Script(LabAccounts::kBrokerPath,
                     {HttpsReply::Json(200, R"({"token":"t","rendezvousUrls":[""]})"),
                      HttpsReply::Html(), HttpsReply::Drop(), HttpsReply::Drop()});
  // A 200 alone is no grant: here the token is present but the only address is blank, and the next
  // reply is a web page. Replies are taken in order, so both drops are left for the third call.
  EXPECT_EQ(client.Authorise(token, "m-ann", kTrace).errorCode, "internal");
  EXPECT_EQ(client.Authorise(token, "m-ann", kTrace).errorCode, "internal");
  auto dropped = client.Authorise(token, "m-ann", kTrace);
  EXPECT_EQ(dropped.errorCode, "network");
  EXPECT_EQ(dropped.httpStatus, 0);
}

namespace {
// Runs the machine list client against the lab service, with its cache in a credential store held
// in memory. Tests pass in the time themselves, so a record's age is simply the time of the fetch
// less the time it was stored.
class MachineListLab : public ::testing::Test {
protected:
  MachineListLab() {
    lab_.Service().AddUser("ann", "ann@lab");
    token_ = lab_.Service().IssueAccessToken("ann");
  }
  // Reads token_ at the time of the call, so a test can switch to another bearer by assigning it
  // first.
  MachineListResult Fetch(double now) { return client_.Fetch(token_, "ann", kTrace, now); }
  // An empty list stands for the one default machine, so this helper can't store a record without
  // machines.
  void StoreRecord(double storedAt, std::vector<Machine> machines = {}) {
    if (machines.empty()) {
      Machine m;
      m.machineUuid = "cached-1";
      m.name = "Cached";
      machines.push_back(m);
    }
    cache_.Save(machines, storedAt, "ann");
  }
  // The stored text itself, not the parsed list, so comparing it before and after a fetch shows
  // whether the record was rewritten at all; nothing comes back if there is none.
  std::optional<std::string> Record() {
    return credentials_.Read(MachineListCache::kService, "ann");
  }
  // Builds the lines expected for the first n entries of status_, which must hold at least n of
  // them. With status_ at {502} and n at 1, the single line says my-machines returned 502.
  std::vector<std::string> SingularLines(int n) {
    std::vector<std::string> lines;
    for (int i = 0; i < n; ++i)
      lines.push_back("[Machines] my-machines returned " + std::to_string(status_[i]) +
                      " — trying the singular route");
    return lines;
  }

  Testing::AccountsLab lab_;
  Platform::MemoryCredentialStore credentials_;
  // Members are made in the order they are declared, and the cache needs the store above it, as
  // the client needs the lab and the cache; keep that order.
  MachineListCache cache_{credentials_};
  MachineListClient client_{lab_.Api(), cache_, lab_.log_.Sink()};
  std::string token_;
  std::vector<int> status_;
  const double now_ = 1767225600;
};
} // namespace

TEST_F(MachineListLab, AFreshListIsReturnedAndStored) {
  // The two machines differ on purpose: ramGB arrives as text and must be read as the number 32,
  // while the second has only an id, expected back as recordId, and a status with a capital
  // letter.
  lab_.Service().AddMachine("ann", {{"machineUuid", "m1"}, {"name", "One"}, {"ramGB", "32"}});
  lab_.Service().AddMachine("ann", {{"id", "r2"}, {"status", "Maintenance"}});
  // The same two machines must come out whichever envelope the service is set to.
  for (const char* envelope : {"", "machines", "data"}) {
    lab_.Service().SetEnvelope(envelope);
    auto r = Fetch(now_);
    ASSERT_TRUE(r.ok) << envelope;
    ASSERT_EQ(r.machines.size(), 2u) << envelope;
    EXPECT_EQ(r.machines[0].ramGB, 32);
    EXPECT_EQ(r.machines[1].amStatus, AmStatus::maintenance);
    EXPECT_FALSE(r.stale);
    EXPECT_EQ(r.httpStatus, 200);
    EXPECT_EQ(r.errorCode, "");
  }
  // fromCache is checked on the loaded copy, which shows that a machine read back from the record
  // is marked as such.
  auto cached = cache_.Load("ann", now_ + 60);
  ASSERT_TRUE(cached);
  EXPECT_EQ(cached->machines.size(), 2u);
  EXPECT_EQ(cached->machines[1].recordId, "r2");
  EXPECT_TRUE(cached->machines[1].fromCache);
  auto sent = lab_.Https().Requests(LabAccounts::kMachinesPath).at(0);
  EXPECT_EQ(sent.Header("X-Quorvane-Trace-Id"), kTrace);
  EXPECT_EQ(sent.Header("Authorization"), "Bearer " + token_);

  // An empty list replaces the record; a later failure then has nothing to fall back on.
  lab_.Service().ClearMachines("ann");
  // The loop above left the envelope at data; it is set back before the empty list is fetched.
  lab_.Service().SetEnvelope("");
  auto empty = Fetch(now_);
  EXPECT_TRUE(empty.ok);
  EXPECT_TRUE(empty.machines.empty());
  // The server hangs up without an answer on every try.
  lab_.Https().Script(LabAccounts::kMachinesPath, std::vector<HttpsReply>(4, HttpsReply::Drop()));
  auto after = Fetch(now_ + 1);
  // Takes away whatever drops the client's tries didn't use up, so they can't answer a later
  // request.
  lab_.Https().ClearScripts();
  EXPECT_FALSE(after.ok);
  EXPECT_EQ(after.errorCode, "network");
  EXPECT_EQ(after.message, "Couldn't reach Quorvane to refresh your machines.");
  EXPECT_EQ(after.staleNotice, "");
}

// Both routes fail, and the result is still ok because the record can be shown; the error fields
// stay filled in beside it. They come from the singular route's 500, asked last, while the log
// line names the plural route's 502. The age of 5400 seconds is 90 minutes, still told in minutes.
TEST_F(MachineListLab, ServerFailuresFallBackToTheCache) {
  StoreRecord(now_ - 5400);
  lab_.Https().Script(LabAccounts::kMachinesPath, {HttpsReply::Json(502, "{}")});
  lab_.Https().Script(LabAccounts::kMachinePath, {HttpsReply::Json(500, "{}")});
  status_ = {502};
  auto r = Fetch(now_);
  EXPECT_TRUE(r.ok);
  EXPECT_TRUE(r.stale);
  ASSERT_EQ(r.machines.size(), 1u);
  EXPECT_TRUE(r.machines[0].fromCache);
  EXPECT_EQ(r.cacheAgeSeconds, 5400);
  EXPECT_EQ(r.staleNotice, "Showing your machines as of 90 minutes ago — couldn't reach Quorvane.");
  EXPECT_EQ(r.errorCode, "internal");
  EXPECT_EQ(r.message, "Quorvane couldn't return your machine list.");
  EXPECT_EQ(r.httpStatus, 500);
  EXPECT_EQ(lab_.log_.Lines(), SingularLines(1));
}

TEST_F(MachineListLab, TheSingularRoute) {
  lab_.Service().AddMachine("ann", {{"machineUuid", "only"}});
  // 503 then the singular route's one machine.
  lab_.Https().Script(LabAccounts::kMachinesPath, {HttpsReply::Json(503, "{}")});
  status_ = {503};
  auto one = Fetch(now_);
  EXPECT_TRUE(one.ok);
  ASSERT_EQ(one.machines.size(), 1u);
  EXPECT_EQ(one.machines[0].machineUuid, "only");
  EXPECT_EQ(one.httpStatus, 200);
  EXPECT_EQ(lab_.log_.Lines(), SingularLines(1));
  EXPECT_EQ(lab_.Https().Requests(LabAccounts::kMachinePath).at(0).Header("X-Quorvane-Trace-Id"),
            kTrace);

  // 404 then 404: no machine, nothing read or written.
  lab_.log_.Clear();
  StoreRecord(now_ - 10);
  auto before = Record();
  // With no machine left, the service answers the singular route with its own 404. Two 404s are an
  // answer, not a failure, so the record of ten seconds ago isn't shown in its place.
  lab_.Service().ClearMachines("ann");
  lab_.Https().Script(LabAccounts::kMachinesPath, {HttpsReply::Json(404, "{}")});
  status_ = {404};
  auto none = Fetch(now_);
  EXPECT_TRUE(none.ok);
  EXPECT_TRUE(none.machines.empty());
  EXPECT_FALSE(none.stale);
  EXPECT_EQ(none.httpStatus, 404);
  auto lines = SingularLines(1);
  lines.push_back("[Machines] no machine assigned to this user");
  EXPECT_EQ(lab_.log_.Lines(), lines);
  // Unlike an empty list with a 200, which replaces the record, this answer leaves it as it was.
  EXPECT_EQ(Record(), before);
}

// The record is only a minute old and would do for any other failure, so an empty result here is
// owed to the refusal alone. In the last two rows the plural route fails in another way first, and
// the singular route's 401 or 403 decides.
TEST_F(MachineListLab, SignInFailuresNeverUseTheCache) {
  StoreRecord(now_ - 60);
  struct Case {
    std::vector<HttpsReply> plural, singular;
    std::string code;
    int status;
  } cases[] = {
      {{HttpsReply::Json(401, "{}")}, {}, "token_expired", 401},
      {{HttpsReply::Json(403, "{}")}, {}, "token_invalid", 403},
      {{HttpsReply::Json(500, "{}")}, {HttpsReply::Json(401, "{}")}, "token_expired", 401},
      {{HttpsReply::Json(404, "{}")}, {HttpsReply::Json(403, "{}")}, "token_invalid", 403},
  };
  for (const auto& c : cases) {
    lab_.Https().Script(LabAccounts::kMachinesPath, c.plural);
    lab_.Https().Script(LabAccounts::kMachinePath, c.singular);
    auto r = Fetch(now_);
    EXPECT_FALSE(r.ok) << c.code;
    EXPECT_TRUE(r.machines.empty());
    EXPECT_FALSE(r.stale);
    EXPECT_EQ(r.errorCode, c.code);
    EXPECT_EQ(r.message, "Your sign-in is no longer valid.");
    EXPECT_EQ(r.httpStatus, c.status);
  }
  // The service's own refusal of an expired bearer is the same.
  token_ = lab_.Service().IssueAccessToken("ann", -1);
  EXPECT_EQ(Fetch(now_).errorCode, "token_expired");
}

// None of these replies sends the client on to the singular route, unlike the 404, 500, 502 and
// 503 elsewhere in this suite. An unreadable body keeps its status of 200 beside the code
// internal, so httpStatus alone doesn't tell success.
TEST_F(MachineListLab, OtherFailuresAndUnreadableBodiesKeepTheRecord) {
  StoreRecord(now_ - 100);
  auto before = Record();
  struct Case {
    const char* name;
    HttpsReply reply;
    int status;
  } cases[] = {
      {"400, no singular attempt", HttpsReply::Json(400, "{}"), 400},
      {"captive portal page", HttpsReply::Html(), 200},
      {"truncated JSON", HttpsReply::Json(200, R"([{"uuid":"x")"), 200},
  };
  for (const auto& c : cases) {
    // Cleared for each case, so the check below that the singular route wasn't asked covers this
    // fetch only.
    lab_.Https().ClearRequests();
    lab_.Https().Script(LabAccounts::kMachinesPath, {c.reply});
    auto r = Fetch(now_);
    EXPECT_TRUE(r.ok) << c.name;
    EXPECT_TRUE(r.stale) << c.name;
    ASSERT_EQ(r.machines.size(), 1u) << c.name;
    EXPECT_EQ(r.machines[0].machineUuid, "cached-1");
    EXPECT_EQ(r.errorCode, "internal") << c.name;
    EXPECT_EQ(r.httpStatus, c.status) << c.name;
    EXPECT_EQ(r.staleNotice,
              "Showing your last known machines — couldn't reach Quorvane just now.");
    EXPECT_TRUE(lab_.Https().Requests(LabAccounts::kMachinePath).empty()) << c.name;
    EXPECT_EQ(Record(), before) << c.name;
  }
  EXPECT_TRUE(lab_.log_.Lines().empty());
}

// Seven days is 604800 seconds: that age is still used and one second more is not. An age of -1, a
// record stored later than now, is refused too. The notice gives no figure below 120 seconds, then
// counts minutes, hours from 7200 / 3600 = 2, and days from 172800 / 86400 = 2.
TEST_F(MachineListLab, TheSevenDayBoundaryAndNoticeAges) {
  struct Case {
    double age;
    bool used;
    std::string notice;
  } cases[] = {
      {119, true, "Showing your last known machines — couldn't reach Quorvane just now."},
      {120, true, "Showing your machines as of 2 minutes ago — couldn't reach Quorvane."},
      {7200, true, "Showing your machines as of 2 hours ago — couldn't reach Quorvane."},
      {172800, true, "Showing your machines as of 2 days ago — couldn't reach Quorvane."},
      {604800, true, "Showing your machines as of 7 days ago — couldn't reach Quorvane."},
      {604801, false, ""},
      {-1, false, ""},
  };
  for (const auto& c : cases) {
    // Overwrites the previous case's record, so only this age counts.
    StoreRecord(now_ - c.age);
    lab_.Https().Script(LabAccounts::kMachinesPath, {HttpsReply::Drop()});
    auto r = Fetch(now_);
    EXPECT_EQ(r.ok, c.used) << c.age;
    EXPECT_EQ(r.stale, c.used) << c.age;
    EXPECT_EQ(r.staleNotice, c.notice) << c.age;
    // A record that isn't used reports an age of 0, not its real one.
    EXPECT_EQ(r.cacheAgeSeconds, c.used ? int64_t(c.age) : 0) << c.age;
    EXPECT_EQ(r.errorCode, "network");
    EXPECT_EQ(r.httpStatus, 0);
    EXPECT_TRUE(Record()) << "never deleted";
  }
}
} // namespace AccountsLabTestLocal
