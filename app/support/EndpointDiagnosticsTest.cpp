/*
 * Tests the endpoint diagnostics from the inside out. The list parser and the functions that turn
 * one answer into a row get literal input, the single probes run against fake HTTP or loopback UDP
 * responders, and whole runs go through DiagnosticsLab. That fixture brings up its servers first
 * and then fills an Environment with their addresses, so a run downloads its list from the same
 * HTTPS server it goes on to probe. Expected texts are compared literally, so a change of wording
 * in a row or log line has to be made here too.
 */
#include "app/support/EndpointDiagnostics.h"
#include "app/support/NetworkHealthProbes.h"

#include "lab/https/LabHttpsServer.h"
#include "lab/pki/LabPki.h"
#include "lab/relayecho/RelayEchoResponder.h"
#include "lab/stun/StunServer.h"
#include "platform/core/testing/FakeClock.h"
#include "platform/http/testing/FakeHttpClient.h"
#include "platform/http/testing/PatientHttpClient.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <optional>
#include <sys/socket.h>
#include <unistd.h>

#include <fstream>

namespace Quorvane::Support::EndpointDiagnostics {
namespace {

using Lab::HttpsReply;
using nlohmann::json;
using Platform::FakeHttpClient;

// Leaves room for three sends: at 0, 150 and 300 ms, the last waiting until the deadline at 450
// ms. Changing the ratio of the two values changes the request counts expected below.
const UdpSchedule kFast{std::chrono::milliseconds(150), std::chrono::milliseconds(450)};

// Stands in for the random generator with predictable bytes. The counter is static, so it runs on
// from one call to the next and consecutive requests carry different nonces or transaction ids;
// after 255 it wraps to 0.
void Counter(uint8_t* out, size_t size) {
  static uint8_t next = 1;
  for (size_t i = 0; i < size; ++i)
    out[i] = next++;
}

// Bad entries are dropped while their neighbours stay. In the long relay case only ports 1 and
// 65535 survive: 0, 65536, -3, 5.5 and the empty host all fall out, which leaves 2. The https case
// keeps the entry with empty id and label, since only its address decides. Relays name their port
// "udpPort" and STUN servers "port"; the other spelling disqualifies the entry.
TEST(EndpointListTest, EntriesQualifyOneByOne) {
  struct Case {
    const char* doc;
    // The version 1 document with an object in place of the https array and a bare 3 among the
    // rendezvous entries counts as no list, although its entry "r" would qualify alone.
    size_t https, rendezvous, relays, stun; // counts; all zero: no list
  } cases[] = {
      {R"({"version":1,"stun":[{"id":"s","label":"S","host":"h","port":3478}]})", 0, 0, 0, 1},
      {R"({"version":2,"stun":[{"id":"s","label":"S","host":"h","port":3478}]})", 0, 0, 0, 0},
      {R"({"stun":[{"id":"s","label":"S","host":"h","port":3478}]})", 0, 0, 0, 0},
      {R"({"version":1,"relays":[{"id":"r","label":"R","host":"h","port":1}]})", 0, 0, 0, 0},
      {R"({"version":1,"stun":[{"id":"s","label":"S","host":"h","udpPort":1}]})", 0, 0, 0, 0},
      {R"({"version":1,"relays":[{"id":"r","label":"R","host":"h","udpPort":0},
           {"id":"r","label":"R","host":"h","udpPort":65536},{"id":"r","label":"R","host":"h","udpPort":1},
           {"id":"r","label":"R","host":"h","udpPort":65535},{"id":"r","label":"R","host":"","udpPort":5},
           {"id":"r","label":"R","host":"h","udpPort":-3},{"id":"r","label":"R","host":"h","udpPort":5.5}]})",
       0, 0, 2, 0},
      {R"({"version":1,"https":[{"id":"a","label":"A","url":"http://x"},{"id":"","label":"","url":"https://x/y"},
           {"id":"a","label":"A","url":"https://"},{"id":"a","label":"A","url":"https://a b"}]})",
       1, 0, 0, 0},
      {R"({"version":1,"https":{"id":"a"},"rendezvous":[{"id":"r","label":"R","url":"https://r/health"},3]})",
       0, 0, 0, 0},
      {R"({"version":1,"rendezvous":[{"id":"r","label":"R","url":"https://r/health"}]})", 0, 1, 0,
       0},
      {R"([1])", 0, 0, 0, 0},
      {R"(1)", 0, 0, 0, 0},
      {R"({"version":1})", 0, 0, 0, 0},
  };
  for (const Case& c : cases) {
    auto list = ParseList(c.doc);
    size_t total = c.https + c.rendezvous + c.relays + c.stun;
    // ParseList does not hand back an empty list: a document without one usable entry gives
    // nullopt, just like a wrong version. ASSERT also stops the test before the counts are read
    // from a list that should not exist.
    ASSERT_EQ(list.has_value(), total > 0) << c.doc;
    if (!list)
      continue;
    EXPECT_EQ(list->https.size(), c.https) << c.doc;
    EXPECT_EQ(list->rendezvous.size(), c.rendezvous) << c.doc;
    EXPECT_EQ(list->relays.size(), c.relays) << c.doc;
    EXPECT_EQ(list->stun.size(), c.stun) << c.doc;
  }
}

TEST(RowDictionary, ReasonOnlyWhenSet) {
  Row r{"a", "b", "c", "success", "services", "", true};
  // Whole-object equality also proves that the "reason" key is absent, not merely empty.
  EXPECT_EQ(r.Dictionary(), json({{"id", "a"},
                                  {"label", "b"},
                                  {"value", "c"},
                                  {"status", "success"},
                                  {"group", "services"},
                                  {"check", true}}));
  r.reason = "why";
  EXPECT_EQ(r.Dictionary()["reason"], "why");
}

// Builds a 36-byte echo reply with the state in byte 1 and the flags in byte 2. The remaining
// bytes stay zero: RelayRow takes no nonce, as matching the nonce is the job of AcceptRelayEcho
// before a row is made.
std::string Reply(uint8_t state, uint8_t flags) {
  std::string d(36, '\0');
  d[0] = 0x33;
  d[1] = static_cast<char>(state);
  d[2] = static_cast<char>(flags);
  return d;
}

// Each of the low four flag bits adds one phrase, in bit order: 0x05 sets bits 0 and 2 and gives
// "cannot report to rendezvous, at capacity", 0x0A sets bits 1 and 3. The high bits are ignored,
// so 0xF0 with state 0 is still a success. A healthy state with a known flag set is a warning, and
// a state without a name is shown by its number.
TEST(RelayRowTest, Table) {
  UdpEntry e{"r1", "Relay 1", "relay.test", 3479};
  struct Case {
    Exchange ex;
    Row want;
  } cases[] = {
      {{Exchange::reply, Reply(0, 0), 12, ""},
       {"relay:r1", "Relay 1", "12 ms", "success", "relays", "", true}},
      {{Exchange::reply, Reply(0, 0xF0), 3, ""},
       {"relay:r1", "Relay 1", "3 ms", "success", "relays", "", true}},
      {{Exchange::reply, Reply(0, 0x05), 7, ""},
       {"relay:r1", "Relay 1", "Healthy \u00b7 7 ms", "warning", "relays",
        "Healthy: cannot report to rendezvous, at capacity", true}},
      {{Exchange::reply, Reply(7, 0), 7, ""},
       {"relay:r1", "Relay 1", "Unknown state 7 \u00b7 7 ms", "warning", "relays",
        "Unknown state 7", true}},
      {{Exchange::reply, Reply(2, 0x0A), 1, ""},
       {"relay:r1", "Relay 1", "Draining \u00b7 1 ms", "warning", "relays",
        "Draining: certificate expiring or unreadable, forwarding socket down", true}},
      {{Exchange::noReply, "", 0, ""},
       {"relay:r1", "Relay 1", "No reply", "error", "relays",
        "UDP blocked or relay down (UDP 3479).", true}},
      {{Exchange::unresolved, "", 0, "Name or service not known"},
       {"relay:r1", "Relay 1", "Unreachable", "error", "relays",
        "Could not resolve relay.test (Name or service not known).", true}},
      {{Exchange::failed, "", 0, "Network is unreachable"},
       {"relay:r1", "Relay 1", "Unreachable", "error", "relays", "Network is unreachable", true}},
  };
  for (const Case& c : cases)
    EXPECT_EQ(RelayRow(e, c.ex), c.want) << c.want.reason;
}

// A binding response carrying the given attributes (type, value).
std::string StunResponse(const uint8_t txid[12],
                         std::vector<std::pair<uint16_t, std::string>> attrs,
                         uint32_t cookie = 0x2112A442) {
  std::string body;
  for (auto& [type, value] : attrs) {
    // The length field holds the size of the value without its padding, as STUN requires.
    body +=
        {char(type >> 8), char(type & 0xff), char(value.size() >> 8), char(value.size() & 0xff)};
    body += value;
    // Attributes start on 4-byte boundaries. A value of 5 bytes gets 3 zero bytes; one of 8 gets
    // none, thanks to the outer remainder.
    body.append((4 - value.size() % 4) % 4, '\0');
  }
  // The 20-byte header: message type 0x0101, the body length with padding included, the cookie,
  // then the 12-byte transaction id at offsets 8 to 19.
  std::string d = {0x01,
                   0x01,
                   char(body.size() >> 8),
                   char(body.size() & 0xff),
                   char(cookie >> 24),
                   char(cookie >> 16),
                   char(cookie >> 8),
                   char(cookie)};
  d.append(reinterpret_cast<const char*>(txid), 12);
  return d + body;
}

std::string V4(const char* ip, uint16_t port, bool xored, const uint8_t txid[12]) {
  in_addr a;
  inet_pton(AF_INET, ip, &a);
  const uint8_t key[4] = {0x21, 0x12, 0xA4, 0x42};
  std::string v = {0, 1};
  uint16_t p = xored ? port ^ 0x2112 : port;
  v += {char(p >> 8), char(p & 0xff)};
  // inet_pton stores the address in network order, so its bytes can be taken as they lie in
  // memory, whatever the byte order of the machine.
  for (int i = 0; i < 4; ++i)
    v += char(reinterpret_cast<uint8_t*>(&a)[i] ^ (xored ? key[i] : 0));
  (void)txid;
  return v;
}

TEST(StunReply, AddressesAndRows) {
  const uint8_t tx[12] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};
  // The two attributes carry different addresses, and the plain one comes first, so the check
  // shows that the XOR form wins by its type and not by its position.
  std::string both = StunResponse(tx, {{0x0001, V4("198.51.100.1", 1000, false, tx)},
                                       {0x0020, V4("203.0.113.9", 40000, true, tx)}});
  EXPECT_EQ(ParseStunReply(both, tx).address, "203.0.113.9");
  EXPECT_EQ(ParseStunReply(both, tx).port, 40000);
  // Without the XOR form the plain mapped address is used.
  std::string mappedOnly = StunResponse(tx, {{0x0001, V4("198.51.100.1", 1000, false, tx)}});
  EXPECT_EQ(ParseStunReply(mappedOnly, tx).address, "198.51.100.1");

  // IPv6 XOR-MAPPED-ADDRESS: 2001:db8::1 port 5000.
  uint8_t v6[16] = {0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
  // For IPv6 the key is the cookie followed by the transaction id, which is why ParseStunReply
  // needs the id of the request. With the wrong id the last 12 address bytes would decode to
  // something else.
  const uint8_t key[16] = {0x21, 0x12, 0xA4, 0x42, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};
  // Family 2 is IPv6. The port is masked as for IPv4: 5000 is 0x1388 and goes out as 0x329A.
  std::string value = {0, 2, char((5000 ^ 0x2112) >> 8), char((5000 ^ 0x2112) & 0xff)};
  for (int i = 0; i < 16; ++i)
    value += char(v6[i] ^ key[i]);
  std::string six = StunResponse(tx, {{0x0020, value}});
  UdpEntry e{"s", "S", "stun.test", 3478};
  StunResult r = StunRow(e, {Exchange::reply, six, 9, ""}, tx);
  // The row puts the IPv6 address in brackets to keep it apart from the port; publicIp carries it
  // bare.
  EXPECT_EQ(r.row.value, "[2001:db8::1]:5000 \u00b7 9 ms");
  EXPECT_EQ(r.publicIp, "2001:db8::1");
  // Truncated attribute: nothing read; the row is a warning.
  std::string cut = six.substr(0, six.size() - 4);
  // The attribute still announces 20 bytes but only 16 remain. The datagram counts as a reply, so
  // the server is reachable and the row is a warning, not an error.
  StunResult none = StunRow(e, {Exchange::reply, cut, 9, ""}, tx);
  EXPECT_EQ(none.row.status, "warning");
  EXPECT_EQ(none.row.reason, "The reply carried no public address.");
  EXPECT_FALSE(none.publicIp);
  EXPECT_EQ(StunRow(e, {Exchange::noReply, "", 0, ""}, tx).row.reason,
            "UDP blocked or STUN server down (UDP 3478).");

  // Another cookie: refused by the report's probe, accepted by the round trip.
  std::string otherCookie = StunResponse(tx, {}, 0x01020304);
  EXPECT_FALSE(AcceptStunBinding(otherCookie, tx, true));
  EXPECT_TRUE(AcceptStunBinding(otherCookie, tx, false));
  // Byte 19 is the last of the transaction id. One flipped bit is enough for refusal, even where
  // the cookie is not checked, so a reply to another request cannot be taken for this one.
  std::string otherTx = both;
  otherTx[19] ^= 1;
  EXPECT_FALSE(AcceptStunBinding(otherTx, tx, false));
}

// Runs the whole relay probe over loopback UDP with a scripted responder. A reply that is withheld
// or does not match ends as "No reply" after the full 450 ms, so each of those cases takes that
// long.
TEST(UdpProbes, RelayEchoResponderCases) {
  Lab::RelayEchoResponder relay;
  std::string error;
  ASSERT_TRUE(relay.Start(&error)) << error;
  UdpEntry e{"r", "R", "127.0.0.1", relay.Port()};
  struct Case {
    Lab::RelayEchoResponder::Script script;
    const char* status;
    const char* value; // prefix
  } cases[] = {
      {{}, "success", ""},
      {{0, 0, 2}, "success", ""},
      {{0, 0, 0, false, true}, "error", "No reply"},
      {{0, 0, 0, true}, "error", "No reply"},
      {{0, 0, 0, false, false, true}, "error", "No reply"},
      {{1, 0x04}, "warning", "Degraded \u00b7 "},
  };
  for (const Case& c : cases) {
    relay.SetScript(c.script);
    int before = relay.Requests();
    Row row = CheckRelay(e, Counter, kFast);
    EXPECT_EQ(row.status, c.status);
    // rfind from position 0 is a prefix test; the measured time behind the prefix varies. An empty
    // prefix matches any value, which leaves the status to decide.
    EXPECT_EQ(row.value.rfind(c.value, 0), 0u) << row.value;
    if (c.script.onlyRequest == 2) {
      EXPECT_EQ(relay.Requests() - before, 2);
      // stoi reads the number in front of " ms". Counted from the first send the time would be at
      // least the 150 ms of the resend wait, so a smaller number proves the clock restarts with
      // each send.
      EXPECT_LT(std::stoi(row.value), 150) << "time counts from the second send";
    }
    if (std::string(c.status) == "error") {
      // An exchange that fails by silence has used all three sends of kFast.
      EXPECT_EQ(relay.Requests() - before, 3);
    }
  }
  // The .invalid domain is reserved and does not resolve. The text after the parenthesis comes
  // from the system's resolver and differs between machines, so only the part before it is
  // compared.
  Row unresolved = CheckRelay({"r", "R", "no-such-host.invalid", 1}, Counter, kFast);
  EXPECT_EQ(unresolved.value, "Unreachable");
  EXPECT_EQ(unresolved.reason.rfind("Could not resolve no-such-host.invalid (", 0), 0u);
}

// The probes of a run overlap, yet rows must come out in list order. With 100 relays, a result
// stored by time of completion would very likely show up here as a misplaced id.
TEST(UdpProbes, LongListsKeepTheirOrderWithBoundedThreads) {
  Lab::RelayEchoResponder relay;
  std::string error;
  ASSERT_TRUE(relay.Start(&error)) << error;
  json relays = json::array();
  for (int i = 0; i < 100; ++i)
    relays.push_back({{"id", std::to_string(i)},
                      {"label", "R"},
                      {"host", "127.0.0.1"},
                      {"udpPort", relay.Port()}});
  FakeHttpClient http;
  std::string list = json{{"version", 1}, {"relays", relays}}.dump();
  http.Route("GET", "https://dl.test/diagnostics/endpoints.json",
             [list](const auto&) { return FakeHttpClient::Reply(200, list); });
  // builtInList stays empty, so this run has no second list to fall back on.
  Environment env{.http = &http,
                  .clock = &Platform::SystemClock::Shared(),
                  .random = Counter,
                  .latestListUrl = "https://dl.test/diagnostics/endpoints.json",
                  .log = [](std::string_view) {},
                  .schedule = kFast};
  RunResult run = EndpointDiagnostics::Run(env);
  // The endpoint-list row, 100 relay rows and the public-ip row, which is present even though the
  // list names no STUN server. Relay i therefore sits at index 1 + i.
  ASSERT_EQ(run.rows.size(), 102u);
  for (int i = 0; i < 100; ++i) {
    EXPECT_EQ(run.rows[1 + i].id, "relay:" + std::to_string(i));
    EXPECT_EQ(run.rows[1 + i].status, "success");
  }
}

TEST(UdpProbes, StunAgainstTheLabServer) {
  Lab::StunServer stun;
  ASSERT_TRUE(stun.Start("127.0.0.1").IsOk());
  UdpEntry e{"s", "S", "127.0.0.1", stun.Port()};
  StunResult ok = CheckStun(e, Counter, kFast);
  EXPECT_EQ(ok.row.status, "success");
  EXPECT_EQ(ok.publicIp, "127.0.0.1");
  // The server still replies, but CheckStun discards a reply with a foreign cookie and goes on
  // waiting, so the row reads as silence. StunRoundTrip takes the same reply as proof that the
  // network works.
  stun.SetMode(Lab::StunServer::Mode::wrong_cookie);
  EXPECT_EQ(CheckStun(e, Counter, kFast).row.value, "No reply");
  EXPECT_TRUE(StunRoundTrip("127.0.0.1", stun.Port(), Counter, kFast));
  stun.SetMode(Lab::StunServer::Mode::silent);
  EXPECT_FALSE(StunRoundTrip("127.0.0.1", stun.Port(), Counter, kFast));
}

// The fake clock stands still, so successes read "0 ms". A relative Location is resolved against
// the address that sent it. A redirect to plain http is not followed, and its 301 becomes the
// final answer; the same happens to the 302 still arriving after five redirects.
TEST(HttpsProbes, RowsFromAnswers) {
  FakeHttpClient http;
  Platform::FakeClock clock;
  auto route = [&](const std::string& url, Platform::HttpResponse r) {
    http.Route("GET", url, [r](const auto&) { return r; });
  };
  route("https://a.test/204", FakeHttpClient::Reply(204));
  route("https://a.test/404", FakeHttpClient::Reply(404));
  route("https://a.test/slow", FakeHttpClient::TimedOut());
  route("https://a.test/moved", FakeHttpClient::Reply(302, "", {{"Location", "/204"}}));
  route("https://a.test/toplain",
        FakeHttpClient::Reply(301, "", {{"Location", "http://a.test/204"}}));
  route("https://a.test/loop", FakeHttpClient::Reply(302, "", {{"Location", "/loop"}}));
  struct Case {
    const char* path;
    const char* value;
    const char* status;
    const char* reason;
  } cases[] = {
      {"204", "0 ms", "success", ""},
      {"404", "HTTP 404", "error", "The service answered HTTP 404."},
      {"slow", "Unreachable", "error", "Timed out"},
      {"moved", "0 ms", "success", ""},
      {"toplain", "HTTP 301", "error", "The service answered HTTP 301."},
      {"loop", "HTTP 302", "error", "The service answered HTTP 302."},
  };
  for (const Case& c : cases) {
    Row row = CheckHttps(http, clock, {"x", "X", std::string("https://a.test/") + c.path});
    EXPECT_EQ(row.value, c.value) << c.path;
    EXPECT_EQ(row.status, c.status) << c.path;
    EXPECT_EQ(row.reason, c.reason) << c.path;
  }
  size_t loops = 0;
  for (const auto& r : http.Requests()) {
    loops += r.url == "https://a.test/loop";
    // The endpoints get no token, on the first request or on the redirected ones.
    EXPECT_FALSE(r.Header("Authorization"));
    EXPECT_EQ(r.Header("Accept"), "application/json");
  }
  EXPECT_EQ(loops, 6u) << "the first request and five redirects";
}

// One 4 s budget covers the whole chain. A first hop of 3 s leaves 1 s for the second request, and
// the row shows 3000 ms for both together. At exactly 4 s nothing is left, so no second request
// goes out and the row says "Timed out" although the first hop did answer.
TEST(HttpsProbes, RedirectsShareTheFourSeconds) {
  struct Case {
    double firstHopSeconds;
    const char* value;
    const char* reason;
    size_t requests;
    double secondBudget;
  } cases[] = {
      {3.0, "3000 ms", "", 2, 1.0},
      {4.0, "Unreachable", "Timed out", 1, 0},
      {5.0, "Unreachable", "Timed out", 1, 0},
  };
  for (const Case& c : cases) {
    FakeHttpClient http;
    Platform::FakeClock clock;
    // Keeps its 0 when the second route is never asked, which is the budget the two timed-out
    // cases expect.
    double secondBudget = 0;
    http.Route("GET", "https://a.test/moved", [&](const auto& r) {
      EXPECT_EQ(r.totalTimeoutSeconds, 4.0);
      // The first hop takes its time by moving the fake clock; no real time passes.
      clock.AdvanceSeconds(c.firstHopSeconds);
      return FakeHttpClient::Reply(302, "", {{"Location", "/204"}});
    });
    http.Route("GET", "https://a.test/204", [&](const auto& r) {
      secondBudget = r.totalTimeoutSeconds;
      return FakeHttpClient::Reply(204);
    });
    Row row = CheckHttps(http, clock, {"x", "X", "https://a.test/moved"});
    EXPECT_EQ(row.value, c.value) << c.firstHopSeconds;
    EXPECT_EQ(row.reason, c.reason) << c.firstHopSeconds;
    EXPECT_EQ(http.RequestCount(), c.requests) << c.firstHopSeconds;
    EXPECT_NEAR(secondBudget, c.secondBudget, 1e-6) << c.firstHopSeconds;
  }
}

// Success needs both HTTP 200 and exactly "ok"; a 503 with "ok" or a 200 with "OK" counts as no
// health report. "draining" and "degraded" are warnings. Of the reasons only strings in an array
// are used, so ["a",1,"b"] gives "a, b", a bare string is ignored, and so are the reasons of an
// "ok" page.
TEST(HttpsProbes, HealthPageTable) {
  HttpsEntry e{"eu", "Rendezvous EU", "https://r/health"};
  struct Case {
    int status;
    const char* body;
    const char* value;
    const char* rowStatus;
    const char* reason;
  } cases[] = {
      {200, R"({"status":"ok","reasons":["x"]})", "5 ms", "success", ""},
      {503, R"({"status":"draining"})", "Draining \u00b7 5 ms", "warning", "Draining"},
      {503, R"({"status":"draining","reasons":["a",1,"b"]})", "Draining \u00b7 5 ms", "warning",
       "Draining: a, b"},
      {200, R"({"status":"degraded","reasons":"x"})", "Degraded \u00b7 5 ms", "warning",
       "Degraded"},
      {200, "", "HTTP 200", "error", "No health report (HTTP 200)."},
      {200, "[]", "HTTP 200", "error", "No health report (HTTP 200)."},
      {200, R"({"status":"OK"})", "HTTP 200", "error", "No health report (HTTP 200)."},
      {503, R"({"status":"ok"})", "HTTP 503", "error", "No health report (HTTP 503)."},
  };
  for (const Case& c : cases) {
    Row row = RendezvousRow(e, {c.status, c.body, 5, std::nullopt});
    EXPECT_EQ(row.value, c.value) << c.body;
    EXPECT_EQ(row.status, c.rowStatus) << c.body;
    EXPECT_EQ(row.reason, c.reason) << c.body;
    EXPECT_EQ(row.id, "rendezvous:eu");
  }
  // With an error set there was no answer to judge, so the row carries that error instead of a
  // missing health report.
  EXPECT_EQ(RendezvousRow(e, {0, "", 4000, "Timed out"}).reason, "Timed out");
}

// The whole run against the lab: the download host, services and health pages on one lab HTTPS
// server, a relay echo responder and the lab STUN server.
class DiagnosticsLab : public ::testing::Test {
protected:
  // The order matters: the servers need the certificate files, the client needs their CA file, and
  // the Environment needs the base address of a started server. builtin.json is only named here; a
  // test that wants a built-in list writes it.
  void SetUp() override {
    std::string tmpl = (std::filesystem::temp_directory_path() / "qv-diag-XXXXXX").string();
    // mkdtemp replaces the X characters in place, so it needs the writable buffer of tmpl.
    dir_ = mkdtemp(tmpl.data());
    files_ = Lab::MakeLoopbackPki().WriteFiles(dir_);
    server_ = std::make_unique<Lab::LabHttpsServer>(
        Lab::LabHttpsServer::Options{files_.serverPem, files_.serverKeyPem});
    std::string error;
    ASSERT_TRUE(server_->Start(&error)) << error;
    ASSERT_TRUE(relay_.Start(&error)) << error;
    ASSERT_TRUE(stun_.Start("127.0.0.1").IsOk());
    client_ = std::make_unique<Platform::SoupHttpClient>(
        Platform::SoupHttpClient::Options{files_.caPem.string()});
    patient_ = std::make_unique<Platform::PatientHttpClient>(*client_);
    env_.emplace(Environment{.http = patient_.get(),
                             .clock = &Platform::SystemClock::Shared(),
                             .random = Counter,
                             .latestListUrl = server_->BaseUrl() + "/diagnostics/endpoints.json",
                             .builtInList = dir_ / "builtin.json",
                             .log = [this](std::string_view l) { lines_.emplace_back(l); },
                             .schedule = kFast});
  }
  void TearDown() override {
    // The server goes before the directory that holds its certificate and key.
    server_.reset();
    std::filesystem::remove_all(dir_);
  }
  // Builds the list at call time because the ports are known only once the servers run. "missing"
  // has no route and therefore answers 404; "slow" comes first so that its late answer would upset
  // an order by completion.
  std::string List() const {
    std::string base = server_->BaseUrl();
    json doc = {
        {"version", 1},
        {"https",
         {{{"id", "slow"}, {"label", "Slow"}, {"url", base + "/svc/slow"}},
          {{"id", "missing"}, {"label", "Missing"}, {"url", base + "/svc/missing"}},
          {{"id", "fast"}, {"label", "Fast"}, {"url", base + "/svc/fast"}}}},
        {"rendezvous", {{{"id", "eu"}, {"label", "EU"}, {"url", base + "/health"}}}},
        {"relays",
         {{{"id", "r1"}, {"label", "Relay"}, {"host", "127.0.0.1"}, {"udpPort", relay_.Port()}}}},
        {"stun",
         {{{"id", "quiet"}, {"label", "Quiet"}, {"host", "127.0.0.1"}, {"port", quietPort_}},
          {{"id", "lab"}, {"label", "Lab"}, {"host", "127.0.0.1"}, {"port", stun_.Port()}}}}};
    return doc.dump();
  }
  // The list address is left out on purpose: each test decides what it answers, and without a
  // route it gives 404.
  void Routes() {
    server_->Route("/svc/slow", [](const auto&) { return HttpsReply::Hang(300, 200, "{}"); });
    server_->Route("/svc/fast", [](const auto&) { return HttpsReply::Status(204); });
    server_->Route("/health", [](const auto&) {
      return HttpsReply::Json(503, R"({"status":"draining","reasons":["maintenance"]})");
    });
  }

  std::filesystem::path dir_;
  Lab::LoopbackPki::Files files_;
  std::unique_ptr<Lab::LabHttpsServer> server_;
  // Declared before patient_, which is built on it, so it is destroyed after it.
  std::unique_ptr<Platform::SoupHttpClient> client_;
  // What the lab services answer, however long a loaded machine takes; the silent service alone
  // meets the real limit.
  std::unique_ptr<Platform::PatientHttpClient> patient_;
  Lab::RelayEchoResponder relay_;
  Lab::StunServer stun_;
  uint16_t quietPort_ = 9;         // discard: nothing answers on loopback
  std::optional<Environment> env_; // made once the lab is up
  std::vector<std::string> lines_;
};

TEST_F(DiagnosticsLab, DownloadedListRowsInFileOrder) {
  Routes();
  std::string list = List();
  // Captures the text by value, since the route is called later, while the run is under way.
  server_->Route("/diagnostics/endpoints.json",
                 [list](const auto&) { return HttpsReply::Json(200, list); });
  RunResult run = EndpointDiagnostics::Run(*env_);
  EXPECT_EQ(run.source, "downloaded");
  std::vector<std::tuple<std::string, std::string, std::string>> got;
  for (const Row& r : run.rows)
    got.emplace_back(r.id, r.status, r.reason);
  std::vector<std::tuple<std::string, std::string, std::string>> want = {
      {"endpoint-list", "info", ""},
      {"https:slow", "success", ""},
      {"https:missing", "error", "The service answered HTTP 404."},
      {"https:fast", "success", ""},
      {"rendezvous:eu", "warning", "Draining: maintenance"},
      {"relay:r1", "success", ""},
      {"stun:quiet", "error", "UDP blocked or STUN server down (UDP 9)."},
      {"stun:lab", "success", ""},
      {"public-ip", "info", ""},
  };
  EXPECT_EQ(got, want);
  // The address comes from the "lab" server; the silent "quiet" entry ahead of it does not stop
  // the search.
  EXPECT_EQ(run.rows.back().value, "127.0.0.1");
  // Seven checks: three https, one rendezvous, one relay, two STUN. The 404, the draining warning
  // and the silent server do not count as passed, which leaves 4; the endpoint-list and public-ip
  // rows are not checks.
  EXPECT_EQ(lines_,
            std::vector<std::string>{"[Diag] 4/7 endpoint checks passed (list downloaded)"});
}

TEST_F(DiagnosticsLab, BuiltInListWhenTheLatestCannotBeUsed) {
  Routes();
  // The temporary stream is closed at the end of this statement, so the file is complete before
  // the first run reads it.
  std::ofstream(env_->builtInList) << List();
  struct Case {
    HttpsReply reply;
    const char* reason;
  } cases[] = {
      {HttpsReply::Json(200, R"({"version":2,"https":[]})"),
       "The latest list could not be downloaded (unreadable list)."},
      {HttpsReply::Status(204), "The latest list could not be downloaded (HTTP 204)."},
      {HttpsReply::Html(), "The latest list could not be downloaded (unreadable list)."},
  };
  for (const Case& c : cases) {
    // Queues one reply for the one download of the coming run. A 204 is reported by its status,
    // while a 200 with a wrong version or an HTML page is an unreadable list.
    server_->Script("/diagnostics/endpoints.json", {c.reply});
    RunResult run = EndpointDiagnostics::Run(*env_);
    EXPECT_EQ(run.source, "built-in");
    EXPECT_EQ(run.rows[0].value, "Built-in list");
    EXPECT_EQ(run.rows[0].status, "warning");
    EXPECT_EQ(run.rows[0].reason, c.reason);
    // The same nine rows as from a downloaded list: the fallback changes only the first row and
    // the source.
    EXPECT_EQ(run.rows.size(), 9u);
  }
}

// Neither list is available: the download gives 404 and builtin.json was never written. The report
// still succeeds, with "ok" true and the source given as "built-in", and holds just the rows that
// need no endpoint.
TEST_F(DiagnosticsLab, NoBuiltInListLeavesTheClientRowsAndUnknownAddress) {
  // 1767225600 is midnight UTC on 1 January 2026; 3661 s more make 01:01:01, the time expected in
  // "generatedAt".
  Platform::FakeClock clock(1767225600.0 + 3661);
  env_->clock = &clock;
  json report = Report(*env_, {"2026-10-15-0001", false, "QRV-ABCD-1234", "/tmp/x.log"});
  EXPECT_EQ(report.size(), 4u);
  EXPECT_EQ(report["ok"], true);
  EXPECT_EQ(report["endpointsSource"], "built-in");
  EXPECT_EQ(report["generatedAt"], "2026-01-01T01:01:01Z");
  const json& rows = report["rows"];
  // Four rows of client facts at indexes 0 to 3, the endpoint-list row at 4 and the public-ip row
  // at 5.
  ASSERT_EQ(rows.size(), 6u);
  EXPECT_EQ(rows[1], json({{"id", "signed-in"},
                           {"label", "Signed in"},
                           {"value", "No"},
                           {"status", "warning"},
                           {"group", "device"},
                           {"check", false}}));
  EXPECT_EQ(rows[4]["reason"], "The latest list could not be downloaded (HTTP 404).");
  EXPECT_EQ(rows[5]["value"], "Unknown");
  EXPECT_EQ(rows[5]["reason"], "No STUN server replied.");
  EXPECT_EQ(lines_,
            (std::vector<std::string>{"[Diag] built-in endpoint list missing from the bundle",
                                      "[Diag] 0/0 endpoint checks passed (list built-in)"}));
}

TEST_F(DiagnosticsLab, SilentServiceTimesOutAfterFourSeconds) {
  server_->Route("/svc/hang", [](const auto&) { return HttpsReply::Hang(-1); });
  // Uses the plain client, because the patient one would wait past the limit under test. The clock
  // is the system's, so this test really takes about four seconds.
  Row row = CheckHttps(*client_, *env_->clock, {"hang", "Hang", server_->BaseUrl() + "/svc/hang"});
  EXPECT_EQ(row.value, "Unreachable");
  EXPECT_EQ(row.reason, "Timed out");
}

TEST_F(DiagnosticsLab, NetworkHealthProbesAgainstTheLab) {
  // For the report, a 503 with an empty object is an error row. The network health probe asks only
  // whether the host can be reached, so here it passes.
  server_->Route("/health", [](const auto&) { return HttpsReply::Json(503, "{}"); });
  Health::NetworkHealth::Probes probes =
      NetworkHealthProbes(*patient_, {"127.0.0.1", stun_.Port(), "unused.test"});
  EXPECT_FALSE(BuiltInProbeTargets().stunHost.empty());
  EXPECT_FALSE(BuiltInProbeTargets().rendezvousHost.empty());
  EXPECT_TRUE(probes.stun());
  EXPECT_TRUE(probes.health(server_->BaseUrl() + "/health")) << "any HTTP answer counts";
  stun_.SetMode(Lab::StunServer::Mode::wrong_cookie);
  EXPECT_TRUE(probes.stun()) << "the round trip does not check the cookie";
  EXPECT_FALSE(probes.health("https://127.0.0.1:1/health"));
  // Nothing listening on a reachable host is a refusal (the service's fault, not the
  // network's), for the health page and for STUN alike; a silent host is no refusal.
  EXPECT_TRUE(probes.health("https://127.0.0.1:1/health").refused);
  EXPECT_FALSE(probes.health(server_->BaseUrl() + "/health").refused);
  // Binding with port 0 lets the system choose a free port, and getsockname tells which one. Once
  // the socket is closed, a datagram sent there is answered by the kernel with port unreachable,
  // which marks the exchange as refused instead of silent.
  int closed = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in any{};
  any.sin_family = AF_INET;
  any.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof any;
  ASSERT_EQ(bind(closed, reinterpret_cast<sockaddr*>(&any), sizeof any), 0);
  ASSERT_EQ(getsockname(closed, reinterpret_cast<sockaddr*>(&any), &length), 0);
  close(closed); // the port is free again: nothing listens there
  auto refusing = NetworkHealthProbes(*client_, {"127.0.0.1", ntohs(any.sin_port), "unused.test"});
  Health::ProbeResult stun = refusing.stun();
  EXPECT_FALSE(stun.ok);
  EXPECT_TRUE(stun.refused);
}

// Guards the copy that ships with the client, which a run falls back on when the download fails.
// It must name at least one STUN server, as the public address is learned from those. If the file
// cannot be opened the text is empty, and the ASSERT fails.
TEST(ShippedList, TheBuiltInCopyParses) {
  std::ifstream in(std::string(QV_SOURCE_ROOT) +
                   "/resources/client-ui/data/diagnostics-endpoints.json");
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  auto list = ParseList(text);
  ASSERT_TRUE(list);
  EXPECT_FALSE(list->stun.empty());
}

} // namespace
} // namespace Quorvane::Support::EndpointDiagnostics
