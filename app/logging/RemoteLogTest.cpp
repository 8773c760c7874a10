// Intake, batch format, upload results, schedule, budget and remote configuration.
#include "app/logging/RemoteLog.h"
#include "app/logging/Gzip.h"
#include "app/logging/testing/RemoteLogTestSupport.h"
#include "platform/http/testing/FakeHttpClient.h"
#include "platform/testing/DeathTestStyle.h"
#include "platform/testing/StandIn.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <regex>

using namespace Quorvane;
using namespace Quorvane::Logging;
using namespace Quorvane::Logging::Testing;
using Platform::FakeHttpClient;
using Platform::HttpRequest;

namespace {
constexpr const char* kConfigUrl = "https://127.0.0.1:9/update/api/v1/log-config";

void RouteIngest(RemoteLogRig& rig, FakeHttpClient::Handler handler) {
  rig.http.Route("POST", RemoteLogRig::kEndpoint, std::move(handler));
}
void AnswerIngest(RemoteLogRig& rig, int status, Platform::HttpHeaders headers = {}) {
  RouteIngest(rig, [=](const HttpRequest&) { return FakeHttpClient::Reply(status, "", headers); });
}
} // namespace

// ---- Intake ----

TEST(RemoteLogIntake, SplitsTagsAndMapsCategories) {
  struct Case {
    std::string message, component, rest, category;
  } cases[] = {
      {"[BrokerClient]  connected \t", "BrokerClient", "connected", "ClientConnect"},
      {"[Dgram/rx] x", "Dgram/rx", "x", "Client"},
      {"[TransportRelay] x", "TransportRelay", "x", "ClientConnect"},
      {"[FrameTrace] f", "FrameTrace", "f", "FrameTrace"},
      {"[] empty tag", "Client", "[] empty tag", "Client"},
      {"[" + std::string(65, 'a') + "] long", "Client", "[" + std::string(65, 'a') + "] long",
       "Client"},
      {"[" + std::string(64, 'a') + "] ok", std::string(64, 'a'), "ok", "Client"},
      {"[Open no close", "Client", "[Open no close", "Client"},
      {"[Shell]   ", "Client", "[Shell]   ", "Client"},
      {"plain text", "Client", "plain text", "Client"},
  };
  for (const auto& c : cases) {
    auto [component, rest] = RemoteLogFormat::SplitComponent(c.message);
    EXPECT_EQ(component, c.component) << c.message;
    EXPECT_EQ(rest, c.rest) << c.message;
    EXPECT_EQ(RemoteLogFormat::CategoryFor(component), c.category) << c.message;
  }
}

TEST(RemoteLogIntake, KeepsOnlyWhatStartAndCategoryLevelsAllow) {
  RemoteLogRig rig;
  rig.Add("[Shell] before start");
  EXPECT_EQ(rig.log->Snapshot().ringSize, 0u);
  rig.Start();
  rig.Add("[Shell] ordinary");                    // ClientUI 1: kept
  rig.Add("[Shell] chatty", CSLevel::info, true); // verbose needs 2: refused
  rig.Add("[FrameTrace] frame");                  // FrameTrace 0: refused
  rig.Add("[Link] debug", CSLevel::debug);        // level plays no part: kept
  auto s = rig.log->Snapshot();
  ASSERT_EQ(s.ringSize, 2u);
  EXPECT_EQ(s.ring[0].message, "ordinary");
  EXPECT_EQ(s.ring[1].category, "ClientConnect");
  // A second start changes nothing.
  rig.log->Start(std::nullopt, nullptr);
  EXPECT_EQ(rig.log->Snapshot().endpoint, RemoteLogRig::kEndpoint);
}

TEST(RemoteLogIntake, VerboseSwitchRaisesEveryCategoryAtStart) {
  RemoteLogRig rig;
  rig.settings.Set("quorvane.remoteLogVerbose", true);
  rig.Start();
  rig.Add("[FrameTrace] frame", CSLevel::info, true);
  EXPECT_EQ(rig.log->Snapshot().ringSize, 1u);
}

TEST(RemoteLogIntake, OnlyHttpsEndpointsAreUsed) {
  // `fallback`: the ingest the program names when the setting is absent (a lab run's), or none
  // for the built-in one.
  constexpr const char* kLabIngest = "https://127.0.0.1:7/api/v1/logs";
  struct Case {
    std::optional<std::string> setting;
    std::optional<std::string> fallback;
    std::optional<std::string> want;
  } cases[] = {
      {std::nullopt, std::nullopt, RemoteLog::kBuiltInEndpoint},
      {"", std::nullopt, std::nullopt},
      {"http://127.0.0.1:9/api/v1/logs", std::nullopt, std::nullopt},
      {"HTTPS://127.0.0.1:9/api/v1/logs", std::nullopt, "HTTPS://127.0.0.1:9/api/v1/logs"},
      {"not a url", std::nullopt, std::nullopt},
      {std::nullopt, kLabIngest, kLabIngest},
      // The person's own setting still decides, the lab's ingest only stands in for the default.
      {"https://127.0.0.1:9/api/v1/logs", kLabIngest, "https://127.0.0.1:9/api/v1/logs"},
      {"off", kLabIngest, std::nullopt},
      {std::nullopt, "http://127.0.0.1:7/api/v1/logs", std::nullopt},
  };
  for (const auto& c : cases) {
    RemoteLogRig rig;
    if (c.setting)
      rig.settings.Set("quorvane.logIngestUrl", *c.setting);
    EXPECT_EQ(c.fallback ? rig.log->ConfiguredEndpoint(*c.fallback) : rig.log->ConfiguredEndpoint(),
              c.want)
        << c.setting.value_or("(absent)") << " / " << c.fallback.value_or("(built-in)");
  }
  // Handed an http address directly, the log still refuses to ship (and so to send the token).
  RemoteLogRig rig;
  rig.Start("http://127.0.0.1:9/api/v1/logs");
  rig.Add("[Shell] x");
  EXPECT_EQ(rig.log->Snapshot().ringSize, 0u);
  EXPECT_EQ(rig.Debug(),
            (std::vector<std::string>{
                "[RemoteLog] no ingest endpoint configured — lines stay on this machine"}));
  EXPECT_EQ(rig.queue.DelayedCount(), 0u); // no ticker

  // The status line never shows credentials carried in the address.
  RemoteLogRig withUser;
  withUser.Start("https://user:secret@127.0.0.1:9/api/v1/logs");
  EXPECT_EQ(withUser.Debug(), (std::vector<std::string>{"[RemoteLog] shipping to "
                                                        "https://127.0.0.1:9/api/v1/logs in "
                                                        "5-minute batches"}));
  EXPECT_EQ(withUser.queue.DelayedCount(), 1u); // the ticker
}

// The user's token is the one thing shipping cannot do without: a start without a way to ask for
// it ships nothing, keeps nothing and says so, instead of asking a source nobody set.
TEST(RemoteLogIntake, AStartWithoutABearerShipsNothing) {
  RemoteLogRig rig;
  rig.log->Start(RemoteLogRig::kEndpoint, nullptr);
  rig.Add("[Shell] x");
  EXPECT_EQ(rig.log->Snapshot().ringSize, 0u);
  EXPECT_FALSE(rig.log->Snapshot().endpoint);
  EXPECT_EQ(rig.Debug(), (std::vector<std::string>{
                             "[RemoteLog] started without a way to ask for the user's token — "
                             "lines stay on this machine"}));
  EXPECT_EQ(rig.queue.DelayedCount(), 0u); // no ticker
}

TEST(RemoteLogIntake, FullRingEvictsOldestDebugFirstAndSchedulesOnePressureCheck) {
  RemoteLogRig rig;
  rig.Start();
  rig.queue.RunPending(); // the start-up recovery task
  for (int i = 0; i < 383; ++i)
    rig.Add("[Shell] line " + std::to_string(i));
  EXPECT_EQ(rig.queue.PendingCount(), 0u);
  rig.Add("[Shell] line 383");
  EXPECT_EQ(rig.queue.PendingCount(), 1u);
  for (int i = 384; i < 512; ++i)
    rig.Add("[Shell] line " + std::to_string(i));
  EXPECT_EQ(rig.queue.PendingCount(), 1u);
  rig.Add("[Shell] newest debug", CSLevel::debug); // the 513th: itself the oldest debug entry
  auto s = rig.log->Snapshot();
  EXPECT_EQ(s.ringSize, 512u);
  EXPECT_EQ(s.dropped, 1);
  EXPECT_EQ(s.ring.back().message, "line 511");
  rig.Add("[Shell] one more"); // no debug entry left: the oldest goes
  s = rig.log->Snapshot();
  EXPECT_EQ(s.ring.front().message, "line 1");
  EXPECT_EQ(s.dropped, 2);
}

TEST(RemoteLogIntake, SessionTagsAreCopiedWhenQueued) {
  RemoteLogRig rig;
  rig.Start();
  rig.log->SetSession("m-1", "site-a");
  rig.log->PublishSessionId("sess-9");
  rig.Add("[Link] during");
  rig.log->ClearSession();
  rig.Add("[Link] after");
  auto s = rig.log->Snapshot();
  EXPECT_EQ(s.ring[0].sessionMachine, "m-1");
  EXPECT_EQ(s.ring[0].site, "site-a");
  EXPECT_EQ(s.ring[0].sessionId, "sess-9");
  EXPECT_TRUE(s.ring[1].sessionMachine.empty() && s.ring[1].site.empty() &&
              s.ring[1].sessionId.empty());
}

// Two sessions in a row, the older one's end running after the newer one published (a link's
// close runs late, on its closer): the newer id stays on the lines until its own end withdraws it.
TEST(RemoteLogIntake, AnOlderSessionsLateEndLeavesTheNewerSessionsId) {
  RemoteLogRig rig;
  rig.Start();
  const uint64_t older = rig.log->PublishSessionId("sess-old");
  const uint64_t newer = rig.log->PublishSessionId("sess-new");
  rig.log->WithdrawSessionId(older);
  rig.Add("[Link] after the older session's end");
  rig.log->WithdrawSessionId(newer);
  rig.Add("[Link] after the newer session's end");
  rig.log->WithdrawSessionId(older);
  rig.log->PublishSessionId("sess-third");
  rig.log->WithdrawSessionId(newer);
  rig.Add("[Link] during the third");
  const auto s = rig.log->Snapshot();
  ASSERT_EQ(s.ring.size(), 3u);
  EXPECT_EQ(s.ring[0].sessionId, "sess-new");
  EXPECT_EQ(s.ring[1].sessionId, "");
  EXPECT_EQ(s.ring[2].sessionId, "sess-third");
}

// ---- Wire format ----

TEST(RemoteLogFormat, GelfLineMembers) {
  RemoteLogEntry e;
  e.at = 1767225600.25;
  e.level = CSLevel::warning;
  e.component = "BrokerClient";
  e.category = "ClientConnect";
  e.message = "slow tr=0123456789abcdef0123456789abcdef " + std::string(3000, 'x');
  e.site = "site-a";
  std::string line = RemoteLogFormat::GelfLine(e, "install-1", "lab-host", 0);
  ASSERT_EQ(line.back(), '\n');
  EXPECT_EQ(line.find('\n'), line.size() - 1);
  auto j = nlohmann::json::parse(line);
  EXPECT_EQ(j["version"], "1.1");
  EXPECT_EQ(j["host"], "install-1");
  EXPECT_EQ(j["_install_id"], "install-1");
  EXPECT_EQ(j["_device_name"], "lab-host");
  EXPECT_EQ(j["level"], 4);
  EXPECT_DOUBLE_EQ(j["timestamp"].get<double>(), 1767225600.25);
  EXPECT_EQ(j["short_message"].get<std::string>().size(), 2048u);
  EXPECT_EQ(j["_component"], "ClientConnect"); // the category ...
  EXPECT_EQ(j["_source"], "BrokerClient");     // ... and the tag, crossed
  EXPECT_EQ(j["_app"], "quorvane-stream");
  EXPECT_EQ(j["_client_version"], "dev");
  EXPECT_EQ(j["_site"], "site-a");
  EXPECT_EQ(j["_trace_id"], "0123456789abcdef0123456789abcdef");
  EXPECT_FALSE(j.contains("_session_machine"));
  EXPECT_FALSE(j.contains("_session_id"));
  EXPECT_FALSE(j.contains("_dropped"));
  EXPECT_EQ(nlohmann::json::parse(RemoteLogFormat::GelfLine(e, "i", "", 3))["_dropped"], 3);

  // Multi-byte text is cut between characters, and bad UTF-8 does not lose the line.
  e.message = std::string(2047, 'a') + "\xC3\xA9\xC3\xA9";
  auto cut = nlohmann::json::parse(RemoteLogFormat::GelfLine(e, "i", "", 0));
  EXPECT_EQ(cut["short_message"], std::string(2047, 'a') + "\xC3\xA9");
  e.message = "bad \xFF byte";
  EXPECT_FALSE(RemoteLogFormat::GelfLine(e, "i", "", 0).empty());
}

TEST(RemoteLogFormat, TraceIdRule) {
  const std::string hex32 = "0123456789abcdef0123456789abcdef";
  struct Case {
    std::string message;
    std::optional<std::string> want;
  } cases[] = {
      {"done tr=" + hex32, hex32},
      {"trace=" + hex32.substr(0, 16) + " ok", hex32.substr(0, 16)},
      {"tr=" + hex32.substr(0, 15), std::nullopt},
      {"tr=" + hex32 + "a", std::nullopt}, // 33
      {"tr=" + hex32 + "-x", std::nullopt},
      {"tr=" + hex32 + "_x", std::nullopt},
      {"xtr=" + hex32, std::nullopt},
      {"_tr=" + hex32, std::nullopt},
      {"(tr=" + hex32 + ")", hex32},
      {"\xC3\xA9tr=" + hex32, hex32}, // a non-ASCII letter counts as a boundary
      {"tr=short tr=" + hex32, hex32},
      {"", std::nullopt},
  };
  for (const auto& c : cases)
    EXPECT_EQ(RemoteLogFormat::TraceId(c.message), c.want) << c.message;
}

TEST(RemoteLogFormat, GzipMemberIsByteExact) {
  const unsigned char golden[] = {0x1f, 0x8b, 0x08, 0x00, 0x00, 0x00, 0x00, 0x00,
                                  0x00, 0xff, 0x4b, 0x4c, 0x4a, 0x06, 0x00, 0xc2,
                                  0x41, 0x24, 0x35, 0x03, 0x00, 0x00, 0x00};
  auto member = GzipFrame("abc");
  ASSERT_TRUE(member);
  EXPECT_EQ(*member, std::string(reinterpret_cast<const char*>(golden), sizeof golden));
  EXPECT_EQ(Crc32("123456789"), 0xCBF43926u); // the standard check value
  EXPECT_FALSE(GzipFrame(""));
  std::string big(100000, 'q');
  EXPECT_EQ(Gunzip(*GzipFrame(big)), big);
}

TEST(RemoteLogFormat, RetryAfterIsParsedWholeAndClamped) {
  struct Case {
    std::optional<std::string> field;
    std::optional<double> want;
  } cases[] = {
      {"120", 120},
      {"1.5", 1.5},
      {std::nullopt, std::nullopt},
      {"", std::nullopt},
      {" 120", std::nullopt},
      {"120 ", std::nullopt},
      {"Wed, 21 Oct 2026 07:28:00 GMT", std::nullopt},
      {"nan", std::nullopt},
      {"-5", 0},
      {"1e300", RemoteLogFormat::kMaxRetryAfter},
      {"inf", RemoteLogFormat::kMaxRetryAfter},
  };
  for (const auto& c : cases)
    EXPECT_EQ(RemoteLogFormat::ParseRetryAfter(c.field), c.want) << c.field.value_or("(none)");
}

// ---- Batches and upload ----

TEST(RemoteLogUpload, BatchesAreCutAt500LinesAnd60000Bytes) {
  RemoteLogRig rig;
  rig.Start();
  AnswerIngest(rig, 202);
  for (int i = 0; i < 512; ++i)
    rig.Add("[Shell] line " + std::to_string(i));
  EXPECT_TRUE(rig.log->SendRing(RemoteLogRig::kEndpoint, WipedString("user-token")));
  // GELF lines are about 350 bytes: the byte limit cuts before the line limit does.
  int next = 0;
  for (const auto& r : rig.http.Requests()) {
    std::string body = Gunzip(r.body).value_or(kNotGzip);
    EXPECT_LE(body.size(), RemoteLogFormat::kBatchBytes);
    auto lines = RemoteLogRig::ParseLines(body);
    EXPECT_LE(lines.size(), RemoteLogFormat::kBatchLines);
    for (const auto& l : lines)
      EXPECT_EQ(l["short_message"], "line " + std::to_string(next++));
  }
  EXPECT_EQ(next, 512);
  EXPECT_EQ(rig.log->Snapshot().ringSize, 0u);

  // By bytes: lines of about 2.3 KB fill 60,000 bytes after 25 of them.
  RemoteLogRig bytes;
  bytes.Start();
  AnswerIngest(bytes, 200);
  for (int i = 0; i < 60; ++i)
    bytes.Add("[Shell] " + std::string(2000, 'b'));
  Batch first = bytes.log->NextBatch();
  EXPECT_LE(first.body.size(), RemoteLogFormat::kBatchBytes);
  EXPECT_GT(first.body.size() + 2000, RemoteLogFormat::kBatchBytes);
  EXPECT_TRUE(bytes.log->SendRing(RemoteLogRig::kEndpoint, WipedString("user-token")));
  size_t total = 0;
  for (const auto& b : bytes.PostedBatches())
    total += b.size();
  EXPECT_EQ(total, 60u);
}

TEST(RemoteLogUpload, RequestCarriesGzipNdjsonAndTheBearerToken) {
  RemoteLogRig rig;
  rig.Start();
  AnswerIngest(rig, 204);
  rig.Add("[Shell] hello");
  EXPECT_TRUE(rig.log->SendRing(RemoteLogRig::kEndpoint, WipedString("user-token")));
  auto requests = rig.http.Requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].Header("Content-Type"), "application/x-ndjson");
  EXPECT_EQ(requests[0].Header("Content-Encoding"), "gzip");
  EXPECT_EQ(requests[0].Header("Authorization"), "Bearer user-token");
  EXPECT_EQ(requests[0].totalTimeoutSeconds, 20);
  // An http endpoint never gets the token.
  EXPECT_EQ(rig.log->Post("x\n", "http://127.0.0.1:9/api/v1/logs", WipedString("user-token")).kind,
            PostResult::failed);
  EXPECT_EQ(rig.http.RequestCount(), 1u);
}

TEST(RemoteLogUpload, StatusTable) {
  struct Case {
    int status; // 0: no answer
    std::optional<std::string> retryAfter;
    PostResult::Kind kind;
    std::optional<double> hint;
  } cases[] = {
      {200, std::nullopt, PostResult::sent, std::nullopt},
      {202, std::nullopt, PostResult::sent, std::nullopt},
      {299, std::nullopt, PostResult::sent, std::nullopt},
      {400, std::nullopt, PostResult::rejected, std::nullopt},
      {413, std::nullopt, PostResult::rejected, std::nullopt},
      {401, std::nullopt, PostResult::failed, std::nullopt},
      {302, std::nullopt, PostResult::failed, std::nullopt},
      {503, "120", PostResult::failed, 120},
      {503, "Wed, 21 Oct 2026 07:28:00 GMT", PostResult::failed, std::nullopt},
      {429, "99999999", PostResult::failed, RemoteLogFormat::kMaxRetryAfter},
      {0, std::nullopt, PostResult::failed, std::nullopt},
  };
  for (const auto& c : cases) {
    RemoteLogRig rig;
    rig.Start();
    RouteIngest(rig, [&](const HttpRequest&) {
      if (c.status == 0)
        return FakeHttpClient::NoAnswer();
      Platform::HttpHeaders h;
      if (c.retryAfter)
        h.emplace_back("Retry-After", *c.retryAfter);
      return FakeHttpClient::Reply(c.status, "", h);
    });
    rig.Add("[Shell] a");
    rig.Add("[Shell] b");
    PostResult r = rig.log->Post(rig.log->NextBatch().body, RemoteLogRig::kEndpoint,
                                 WipedString("user-token"));
    EXPECT_EQ(r.kind, c.kind) << c.status;
    EXPECT_EQ(r.retryAfter, c.hint) << c.status;
    bool ok = rig.log->SendRing(RemoteLogRig::kEndpoint, WipedString("user-token"));
    auto s = rig.log->Snapshot();
    if (c.kind == PostResult::failed) {
      EXPECT_FALSE(ok);
      EXPECT_EQ(s.ringSize, 2u); // kept for a later try
      EXPECT_EQ(s.retryAfterHint, c.hint);
    } else if (c.kind == PostResult::rejected) {
      // Discarded and counted, so the next batch reports them; that batch is refused too here,
      // so the count carries on.
      EXPECT_TRUE(ok);
      EXPECT_EQ(s.ringSize, 0u);
      EXPECT_EQ(s.dropped, 0);
      auto batches = rig.PostedBatches();
      ASSERT_GE(batches.size(), 3u);
      EXPECT_EQ(batches[2].front()["_dropped"], 2);
    } else {
      EXPECT_TRUE(ok);
      EXPECT_EQ(s.ringSize, 0u);
    }
  }
}

TEST(RemoteLogUpload, LossReportAloneIsSentAndClearedOnAcceptance) {
  // Three lines refused outright leave a loss count of 3 and an empty ring.
  RemoteLogRig lone;
  lone.Start();
  int calls = 0;
  RouteIngest(lone,
              [&](const HttpRequest&) { return FakeHttpClient::Reply(++calls == 1 ? 413 : 202); });
  for (int i = 0; i < 3; ++i)
    lone.Add("[Shell] z");
  EXPECT_TRUE(lone.log->SendRing(RemoteLogRig::kEndpoint, WipedString("user-token")));
  auto batches = lone.PostedBatches();
  ASSERT_EQ(batches.size(), 2u);
  ASSERT_EQ(batches[1].size(), 1u);
  EXPECT_EQ(batches[1][0]["_dropped"], 3);
  EXPECT_EQ(batches[1][0]["level"], 4);
  EXPECT_EQ(batches[1][0]["short_message"],
            "dropped 3 log line(s) — the ring filled faster than they could be shipped");
  EXPECT_EQ(lone.log->Snapshot().dropped, 0);
  EXPECT_THAT(lone.Debug(), ::testing::Contains("[RemoteLog] the ingest refused a batch of 3 "
                                                "line(s) outright — discarded"));
}

// ---- Budget, schedule and back-off ----

TEST(RemoteLogBudget, BucketArithmetic) {
  RemoteLogBudget b;
  const double t = 1000;
  EXPECT_TRUE(b.Take(200000, t));
  EXPECT_DOUBLE_EQ(b.tokens, 62144);
  EXPECT_FALSE(b.Take(200000, t));
  EXPECT_DOUBLE_EQ(b.tokens, 62144);
  EXPECT_NEAR(b.WaitTime(200000, t), (200000 - 62144) / 582.5422222222222, 1e-9);
  EXPECT_NEAR(b.WaitTime(200000, t), 236.65, 0.01);
  // An hour refills 2 MiB but never above the 256 KiB burst.
  EXPECT_EQ(b.WaitTime(262144, t + 3600), 0);
  EXPECT_DOUBLE_EQ(b.tokens, RemoteLogBudget::kCapacity);
  // A clock that steps back refills nothing.
  EXPECT_TRUE(b.Take(262144, t + 3600));
  EXPECT_FALSE(b.Take(1, t));
}

TEST(RemoteLogSchedule, OverBudgetRunWaitsForTheBudget) {
  RemoteLogRig rig;
  rig.Start();
  AnswerIngest(rig, 202);
  // Make bodies that do not compress, so the budget sees their size.
  std::mt19937 bytes(7);
  auto noise = [&] {
    std::string s;
    for (int i = 0; i < 1900; ++i)
      s.push_back(static_cast<char>('!' + bytes() % 90));
    return s;
  };
  for (int i = 0; i < 200; ++i)
    rig.Add("[Shell] " + noise());
  double now = rig.clock.WallSeconds();
  rig.log->Ship();
  auto s = rig.log->Snapshot();
  ASSERT_GT(s.ringSize, 0u); // the budget stopped the run
  EXPECT_EQ(s.failures, 0);
  EXPECT_FALSE(s.budgetWait); // taken by the run
  EXPECT_GE(s.nextDue - now, 30);
  EXPECT_EQ(s.budgetUntil, s.nextDue);
  // A filling ring inside the budget wait goes to the spool instead of shipping sooner.
  rig.log->OnPressure();
  EXPECT_EQ(rig.log->SpoolFiles().size(), 1u);
}

TEST(RemoteLogSchedule, BackOffGrowsIsCappedAndHonoursRetryAfter) {
  RemoteLogRig rig;
  rig.Start();
  AnswerIngest(rig, 500);
  rig.Add("[Shell] x");
  const double caps[] = {35, 65, 125, 245, 485, 965, 1805, 1805};
  for (int run = 0; run < 8; ++run) {
    double now = rig.clock.WallSeconds();
    rig.log->Ship();
    auto s = rig.log->Snapshot();
    EXPECT_EQ(s.failures, run + 1);
    EXPECT_GE(s.nextDue - now, 5) << run;
    EXPECT_LE(s.nextDue - now, caps[run]) << run;
  }
  for (int run = 8; run < 20; ++run)
    rig.log->Ship();
  EXPECT_EQ(rig.log->Snapshot().failures, 16);

  // A Retry-After above the drawn delay sets the delay exactly; the next answer's replaces it.
  RemoteLogRig hinted;
  hinted.Start();
  AnswerIngest(hinted, 503, {{"Retry-After", "600"}});
  hinted.Add("[Shell] x");
  double now = hinted.clock.WallSeconds();
  hinted.log->Ship();
  EXPECT_DOUBLE_EQ(hinted.log->Snapshot().nextDue - now, 600);
  AnswerIngest(hinted, 500);
  hinted.log->Ship();
  EXPECT_LE(hinted.log->Snapshot().nextDue - now, 65);
  EXPECT_FALSE(hinted.log->Snapshot().retryAfterHint);
  // The path coming back resets the streak and the hint and brings a run within 30 s.
  hinted.log->OnPathUpdate(false);
  hinted.log->OnPathUpdate(true);
  auto s = hinted.log->Snapshot();
  EXPECT_EQ(s.failures, 0);
  EXPECT_FALSE(s.retryAfterHint);
  EXPECT_LE(s.nextDue - now, 30);
  // Success: next run 240 to 360 s later.
  AnswerIngest(hinted, 202);
  hinted.log->Ship();
  s = hinted.log->Snapshot();
  EXPECT_GE(s.nextDue - now, 240);
  EXPECT_LE(s.nextDue - now, 360);
}

TEST(RemoteLogSchedule, TicksAskForConfigurationFirstAndNeedAToken) {
  RemoteLogRig rig;
  rig.token.reset(); // signed out
  rig.Start();
  rig.queue.RunPending();
  auto start = rig.clock.WallSeconds();
  EXPECT_LE(rig.log->Snapshot().nextDue - start, 300);
  rig.clock.AdvanceSeconds(300);
  rig.log->Tick();
  EXPECT_EQ(rig.http.RequestCount(), 0u);
  EXPECT_DOUBLE_EQ(rig.log->Snapshot().nextDue, rig.clock.WallSeconds() + 300);
  EXPECT_LT(rig.log->Snapshot().nextConfigDue, start); // still due

  rig.token = "user-token";
  AnswerIngest(rig, 202);
  rig.http.Route("GET", kConfigUrl, [](const HttpRequest&) {
    return FakeHttpClient::Reply(200, R"({"retryAfter": 120})");
  });
  rig.Add("[Shell] x");
  rig.clock.AdvanceSeconds(300);
  rig.log->Tick();
  auto requests = rig.http.Requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].method, "GET");
  EXPECT_EQ(requests[0].Header("Accept"), "application/json");
  EXPECT_EQ(requests[0].Header("Authorization"), "Bearer user-token");
  EXPECT_EQ(requests[1].method, "POST");

  // The ticker itself runs on the queue every 30 seconds.
  auto mono = rig.clock.MonotonicNow();
  EXPECT_EQ(rig.queue.DelayedCount(), 1u);
  EXPECT_EQ(rig.queue.RunDue(mono + std::chrono::seconds(31)), 1u);
  EXPECT_EQ(rig.queue.DelayedCount(), 1u);
}

TEST(RemoteLogSchedule, PressureShipsSoonOrSpools) {
  RemoteLogRig rig;
  rig.Start();
  for (int i = 0; i < 400; ++i)
    rig.Add("[Shell] x");
  double now = rig.clock.WallSeconds();
  rig.log->OnPressure();
  auto s = rig.log->Snapshot();
  EXPECT_FALSE(s.pressureScheduled);
  EXPECT_LE(s.nextDue - now, 30);
  EXPECT_EQ(s.ringSize, 400u);
  // With the path down the ring goes to the spool at once.
  rig.log->OnPathUpdate(false);
  rig.log->OnPressure();
  EXPECT_EQ(rig.log->Snapshot().ringSize, 0u);
  EXPECT_EQ(rig.log->SpoolFiles().size(), 1u);
}

// ---- Remote configuration ----

TEST(RemoteLogConfig, AnswerTable) {
  struct Case {
    int status;
    std::string body;
    std::map<std::string, int> changed; // against the defaults
    std::optional<double> expiresAt;
    double nextIn;
    bool enabled;
  } cases[] = {
      {200,
       R"({"categories":{"FrameTrace":2,"ClientUI":0}})",
       {{"FrameTrace", 2}, {"ClientUI", 0}},
       std::nullopt,
       300,
       true},
      {200,
       R"({"categories":{"Client":3,"Encoder":-1,"Updater":"2","Decoder":2.9,"New":1}})",
       {{"Decoder", 2}, {"New", 1}},
       std::nullopt,
       300,
       true},
      {200, R"({"categories":{"Client":1e300}})", {}, std::nullopt, 300, true},
      {200, R"({"retryAfter":10})", {}, std::nullopt, 60, true},
      {200, R"({"retryAfter":1e12})", {}, std::nullopt, 86400, true},
      {200, R"({"retryAfter":"600","enabled":"no"})", {}, std::nullopt, 300, true},
      {200, R"({"enabled":false})", {}, std::nullopt, 300, false},
      {200, R"({"expiresAt":"2030-01-01T00:00:00Z"})", {}, 1893456000.0, 300, true},
      {200, R"({"expiresAt":"2030-01-01T00:00:00.250+01:00"})", {}, 1893452400.25, 300, true},
      {200, R"({"expiresAt":"2030-01-01T00:00:00"})", {}, std::nullopt, 300, true},
      {200, R"({"expiresAt":12})", {}, std::nullopt, 300, true},
  };
  for (const auto& c : cases) {
    RemoteLogRig rig;
    rig.Start();
    rig.http.Route("GET", kConfigUrl,
                   [&](const HttpRequest&) { return FakeHttpClient::Reply(c.status, c.body); });
    rig.log->FetchConfig("user-token");
    auto s = rig.log->Snapshot();
    auto want = RemoteLogFormat::DefaultCategories();
    for (const auto& [k, v] : c.changed)
      want[k] = v;
    EXPECT_EQ(s.categories, want) << c.body;
    EXPECT_EQ(s.categoriesExpireAt, c.expiresAt) << c.body;
    EXPECT_DOUBLE_EQ(s.nextConfigDue - rig.clock.WallSeconds(), c.nextIn) << c.body;
    EXPECT_EQ(s.shipping, c.enabled) << c.body;
  }
}

TEST(RemoteLogConfig, FailuresKeepTheLastGoodLevels) {
  // Well-formed, but longer than any configuration answer is taken.
  const std::string oversized = R"({"enabled":true,"pad":")" +
                                std::string(RemoteLogFormat::kMaxConfigAnswerBytes, 'x') + R"("})";
  for (auto reply : {FakeHttpClient::Reply(500, "{}"), FakeHttpClient::Reply(200, "[1]"),
                     FakeHttpClient::Reply(200, "{bad"), FakeHttpClient::Reply(200, ""),
                     FakeHttpClient::Reply(200, oversized), FakeHttpClient::NoAnswer()}) {
    RemoteLogRig rig;
    rig.Start();
    rig.http.Route("GET", kConfigUrl, [](const HttpRequest&) {
      return FakeHttpClient::Reply(200, R"({"categories":{"FrameTrace":2},"enabled":false})");
    });
    rig.log->FetchConfig("t");
    rig.http.Route("GET", kConfigUrl, [&](const HttpRequest&) { return reply; });
    rig.log->FetchConfig("t");
    auto s = rig.log->Snapshot();
    EXPECT_EQ(s.categories.at("FrameTrace"), 2);
    EXPECT_FALSE(s.shipping);
    EXPECT_DOUBLE_EQ(s.nextConfigDue - rig.clock.WallSeconds(), 300);
  }
}

TEST(RemoteLogConfig, OverrideEndsAtTheFirstLineAfterItsEnd) {
  RemoteLogRig rig;
  rig.Start();
  rig.http.Route("GET", kConfigUrl, [&](const HttpRequest&) {
    return FakeHttpClient::Reply(200, R"({"categories":{"FrameTrace":2,"ClientUI":0},"expiresAt":)"
                                      R"("2026-01-01T00:10:00Z"})");
  });
  rig.log->FetchConfig("t");
  rig.Add("[FrameTrace] f", CSLevel::info, true);
  rig.Add("[Shell] hidden");
  EXPECT_EQ(rig.log->Snapshot().ringSize, 1u);
  rig.clock.AdvanceSeconds(600);
  rig.Add("[Shell] shown again");
  rig.Add("[FrameTrace] f");
  auto s = rig.log->Snapshot();
  EXPECT_EQ(s.ringSize, 2u);
  EXPECT_EQ(s.categories, RemoteLogFormat::DefaultCategories());
  EXPECT_EQ(rig.Debug().back(),
            "[RemoteLog] log-level override expired — back to the compiled default set");
}

TEST(RemoteLogConfig, DisabledShippingStillSendsWhatIsQueued) {
  RemoteLogRig rig;
  rig.Start();
  AnswerIngest(rig, 202);
  rig.Add("[Shell] before");
  rig.http.Route("GET", kConfigUrl, [](const HttpRequest&) {
    return FakeHttpClient::Reply(200, R"({"enabled":false})");
  });
  rig.log->FetchConfig("t");
  rig.Add("[Shell] refused");
  rig.log->Ship();
  auto batches = rig.PostedBatches();
  ASSERT_EQ(batches.size(), 1u);
  ASSERT_EQ(batches[0].size(), 1u);
  EXPECT_EQ(batches[0][0]["short_message"], "before");
}

TEST(RemoteLogConfig, TokenGoesOnlyToAnHttpsUpdateService) {
  RemoteLogRig rig;
  rig.update.base = "http://127.0.0.1:9/update";
  rig.Start();
  rig.log->FetchConfig("user-token");
  EXPECT_EQ(rig.http.RequestCount(), 0u);
  EXPECT_DOUBLE_EQ(rig.log->Snapshot().nextConfigDue - rig.clock.WallSeconds(), 300);
}

// A program that knows its update service from elsewhere (a lab run's services) asks that
// service for the configuration, not the one the update setting or the build names, and still
// sends the token over https only.
TEST(RemoteLogConfig, ComesFromTheUpdateServiceTheProgramNamed) {
  constexpr const char* kNamedBase = "https://127.0.0.1:7/updates";
  RemoteLogRig rig;
  rig.update.base = "https://updates.invalid";
  rig.log->Start(
      RemoteLogRig::kEndpoint, [] { return std::optional<WipedString>("t"); }, nullptr, kNamedBase);
  rig.http.Route("GET", std::string(kNamedBase) + "/api/v1/log-config", [](const HttpRequest&) {
    return FakeHttpClient::Reply(200, R"({"categories":{"FrameTrace":1},"retryAfter":90})");
  });
  rig.log->FetchConfig("t");
  auto requests = rig.http.Requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].url, std::string(kNamedBase) + "/api/v1/log-config");
  auto s = rig.log->Snapshot();
  EXPECT_EQ(s.categories.at("FrameTrace"), 1);
  EXPECT_DOUBLE_EQ(s.nextConfigDue - rig.clock.WallSeconds(), 90);

  RemoteLogRig plain;
  plain.log->Start(
      RemoteLogRig::kEndpoint, [] { return std::optional<WipedString>("t"); }, nullptr,
      "http://127.0.0.1:7/updates");
  plain.log->FetchConfig("t");
  EXPECT_EQ(plain.http.RequestCount(), 0u);
}

// ---- What logging needs from accounts and updates ----

TEST(LogServices, InstallIdIsMadeOnceAndServiceBaseFollowsTheSetting) {
  Platform::MemorySettings settings;
  SettingsUpdateServiceInfo info(settings);
  std::string id = info.InstallId();
  EXPECT_TRUE(
      std::regex_match(id, std::regex("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-"
                                      "[0-9a-f]{12}")))
      << id;
  EXPECT_EQ(info.InstallId(), id);
  EXPECT_EQ(settings.GetString("quorvane.update.installId"), id);
  settings.Set("quorvane.update.installId", "");
  EXPECT_NE(info.InstallId(), ""); // an empty stored id counts as none

  EXPECT_EQ(info.ServiceBase(), SettingsUpdateServiceInfo::kBuiltInServiceBase);
  settings.Set("UpdateEndpoint", "");
  EXPECT_EQ(info.ServiceBase(), SettingsUpdateServiceInfo::kBuiltInServiceBase);
  settings.Set("UpdateEndpoint", "https://127.0.0.1:4443");
  EXPECT_EQ(info.ServiceBase(), "https://127.0.0.1:4443");
}

// A remote log made without a neighbour would fail at its first batch, or fall back on the
// process's own (its clock, its HTTP client, its log) where nothing shows it: it cannot be made
// without one, and the spool folder given empty stops it at once.
template <class E>
constexpr bool kWithoutSpool = requires(Platform::Clock* c, Platform::Settings* s,
                                        Platform::HttpClient* h, Platform::SerialQueue* q,
                                        UpdateServiceInfo* u) {
  E{.clock = c,
    .settings = s,
    .http = h,
    .queue = q,
    .update = u,
    .uniform = [](double a, double) { return a; },
    .debugLocal = [](std::string_view) {},
    .deviceName = [] { return std::string(); }};
};
static_assert(!kWithoutSpool<RemoteLog::Environment>);
static_assert(!std::is_default_constructible_v<RemoteLog::Environment>);

TEST(RemoteLogDeathTest, AnEmptySpoolFolderIsRefused) {
  using Platform::Testing::StandIn;
  Platform::Testing::UseSafeDeathTestStyle();
  const std::filesystem::path none;
  const auto make = [&] {
    RemoteLog::Environment env{.clock = StandIn<Platform::Clock>(),
                               .settings = StandIn<Platform::Settings>(),
                               .http = StandIn<Platform::HttpClient>(),
                               .queue = StandIn<Platform::SerialQueue>(),
                               .update = StandIn<UpdateServiceInfo>(),
                               .spoolDirectory = none,
                               .uniform = [](double a, double) { return a; },
                               .debugLocal = [](std::string_view) {},
                               .deviceName = [] { return std::string(); }};
    (void)env;
  };
  EXPECT_DEATH(make(), "a required collaborator was given empty.*path");
}
