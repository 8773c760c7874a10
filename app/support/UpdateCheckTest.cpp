/*
 * Exercises the update check from manifest parsing to witness confirmation, with a fake HTTP
 * client in place of the network. Config() supplies the hosts and trusts two generated release
 * keys, KeyA and KeyB, which stay the same for the whole run so that signatures made in one place
 * verify in another. Table-driven tests give each input its expected outcome and text. The witness
 * tests start from three stores that agree and tamper with them case by case, so each refusal is
 * reached by its own cause.
 */
#include "app/support/UpdateCheck.h"

#include "lab/update/ReleaseSigner.h"
#include "platform/http/testing/FakeHttpClient.h"

#include <gtest/gtest.h>

#include <functional>

namespace Quorvane::Support {
namespace {

using Lab::ReleaseSigner;
using nlohmann::json;
using Platform::FakeHttpClient;

// Must sort before kOffered as text, since ParseCheckAnswer compares versions that way; "10"
// against "11" in the month decides it here.
constexpr char kCurrent[] = "2026-10-15-0001";
constexpr char kOffered[] = "2026-11-02-0001";

// The key is generated on first use and kept in a static. A fresh key per call would break the
// tests, because Config() and the signing code ask for it separately.
const ReleaseSigner& KeyA() {
  static ReleaseSigner key = ReleaseSigner::Generate();
  return key;
}
const ReleaseSigner& KeyB() {
  static ReleaseSigner key = ReleaseSigner::Generate();
  return key;
}

// The second witness base has a path of its own, so the address building is tested with more than
// a bare host. The component stays at its "client-linux" default.
UpdateServiceConfig Config() {
  UpdateServiceConfig c;
  c.serviceBase = "https://updates.test";
  c.witnessBases = {"https://w1.test", "https://w2.test/store", "https://w3.test"};
  c.releaseKeys = {KeyA().SpkiDer(), KeyB().SpkiDer()};
  c.currentVersion = kCurrent;
  return c;
}

// Listed with b.txt first, so that the expected digest, which has a.tar.gz first, depends on the
// sorting.
const json kFiles = json::parse(R"([{"name":"b.txt","sha256":"9c07","size":17},
                                    {"name":"a.tar.gz","sha256":"4fe1","size":1024}])");

TEST(ReleaseDigest, CanonicalTextSortedAndDeduplicated) {
  std::string expected =
      HexSha256("2026-11-02-0001|client-linux\na.tar.gz:4fe1:1024\nb.txt:9c07:17");
  EXPECT_EQ(ReleaseDigest(kOffered, "client-linux", kFiles), expected);
  // Adding the first entry again gives b, a, b. The digest has to stay the same because equal
  // entries collapse into one.
  json twice = kFiles;
  twice.push_back(kFiles[0]);
  std::reverse(twice.begin(), twice.end());
  EXPECT_EQ(ReleaseDigest(kOffered, "client-linux", twice), expected);

  // Without a size the entry ends in ":0", and the upper-case "AB" enters the hashed text
  // unchanged.
  EXPECT_EQ(ReleaseDigest(kOffered, "c", json::parse(R"([{"name":"x","sha256":"AB"}])")),
            HexSha256("2026-11-02-0001|c\nx:AB:0"));
  // A size given as the string "9" is not an integer and counts as 0, so the digest equals the one
  // for no size at all.
  EXPECT_EQ(ReleaseDigest(kOffered, "c", json::parse(R"([{"name":"x","sha256":"AB","size":"9"}])")),
            HexSha256("2026-11-02-0001|c\nx:AB:0"));
  // An empty list, an entry without sha256 and an entry whose sha256 is a number each make the
  // whole list unusable.
  EXPECT_FALSE(ReleaseDigest(kOffered, "c", json::array()));
  EXPECT_FALSE(ReleaseDigest(kOffered, "c", json::parse(R"([{"name":"x"}])")));
  EXPECT_FALSE(ReleaseDigest(kOffered, "c", json::parse(R"([{"name":"x","sha256":1}])")));
}

TEST(ReleaseVersion, OnlyTheDatedFormPasses) {
  // The all-zero date passes because the digits are not checked against a calendar.
  for (const char* good : {"2026-11-02-0001", "0000-00-00-0000"})
    EXPECT_TRUE(IsReleaseVersion(good)) << good;
  // Most of these break the length of 15; the one with slashes and the one ending in "a" have the
  // right length and fail on a single character class. The trailing newline makes 16 characters.
  for (const char* bad : {"", "2026-11-02-001", "2026-11-02-00011", "2026/11/02/0001",
                          "../../../etc/x", "2026-11-02-000a", "2026-11-02-0001\n"})
    EXPECT_FALSE(IsReleaseVersion(bad)) << bad;
}

// An empty reason goes with the kinds none and available; failed rows state the exact text.
struct AnswerCase {
  const char* body;
  UpdateCheckOutcome::Kind kind;
  const char* reason;
};

TEST(CheckAnswer, Table) {
  // The first row has an empty file list and still gives none, because the equal version returns
  // before the list is digested. The same empty list with a newer version fails. A list holding
  // the number 1 is refused earlier, by the shape check, and so has the other text.
  const AnswerCase cases[] = {
      {R"({"version":"2026-10-15-0001","feed_token":"t","files":[]})", UpdateCheckOutcome::none,
       ""},
      {R"({"version":"2026-11-02-0001","feed_token":"t","files":[]})", UpdateCheckOutcome::failed,
       "manifest has no usable file list"},
      {R"({"version":"2026-11-02-0001","feed_token":"t","files":[{"name":"a"}]})",
       UpdateCheckOutcome::failed, "manifest has no usable file list"},
      {R"({"version":"2026-11-02-0001","files":[]})", UpdateCheckOutcome::failed,
       "malformed manifest"},
      {R"({"version":"2026-11-02-0001","feed_token":"t","files":[1]})", UpdateCheckOutcome::failed,
       "malformed manifest"},
      {R"({"version":"../../x","feed_token":"t","files":[{"name":"a","sha256":"b"}]})",
       UpdateCheckOutcome::failed, "malformed manifest"},
      {R"([1,2])", UpdateCheckOutcome::failed, "malformed manifest"},
      {R"({"version":"2026-01-01-0001","feed_token":"t","files":[{"name":"a","sha256":"b"}]})",
       UpdateCheckOutcome::none, ""},
      {R"({"version":"2026-11-02-0001","feed_token":"t","files":[{"name":"a","sha256":"b"}]})",
       UpdateCheckOutcome::available, ""},
  };
  for (const AnswerCase& c : cases) {
    std::vector<std::string> lines;
    UpdateCheckOutcome out =
        ParseCheckAnswer(c.body, Config(), [&](std::string_view l) { lines.emplace_back(l); });
    EXPECT_EQ(out.kind, c.kind) << c.body;
    EXPECT_EQ(out.reason, c.reason) << c.body;
    // Picks out the row with the older version, which must log exactly one line. The other rows
    // have their log lines collected but not compared.
    if (std::string(c.body).find("2026-01-01") != std::string::npos) {
      EXPECT_EQ(lines, std::vector<std::string>{"[Update] 2026-01-01-0001 is not newer than this "
                                                "build (2026-10-15-0001) — no update"});
    }
  }
}

TEST(CheckRequest, SendsTheCheckAndJudgesTheStatus) {
  FakeHttpClient http;
  UpdateService service(http, Config(), nullptr);
  CheckRequest req{WipedString("tok"), "beta", "install-1", "Debian GNU/Linux 12 (bookworm)"};

  // Has an empty token, and the count below shows that the service returned before touching the
  // client.
  EXPECT_EQ(service.RequestCheck({WipedString(), "prod", "i", "o"}).kind,
            UpdateCheckOutcome::notSignedIn);
  EXPECT_EQ(http.RequestCount(), 0u);

  // The same address is routed again further down, so each new route has to take the place of the
  // one before it for the later expectations to hold.
  http.Route("POST", "https://updates.test/api/v1/check",
             [](const auto&) { return FakeHttpClient::Reply(204); });
  EXPECT_EQ(service.RequestCheck(req).kind, UpdateCheckOutcome::none);
  auto sent = http.Requests().back();
  EXPECT_EQ(sent.Header("Authorization"), "Bearer tok");
  EXPECT_EQ(sent.Header("Content-Type"), "application/json");
  EXPECT_EQ(json::parse(sent.body), json({{"ring", "beta"},
                                          {"component", "client-linux"},
                                          {"current_version", kCurrent},
                                          {"driver_fingerprint", ""},
                                          {"os_build", "Debian GNU/Linux 12 (bookworm)"},
                                          {"install_id", "install-1"}}));
  EXPECT_EQ(sent.totalTimeoutSeconds, 20);

  // The three routes from here on cover an unexpected status, a failed connection and a timeout.
  // The connection error passes through as the client gave it, while a timeout gets a text of its
  // own.
  http.Route("POST", "https://updates.test/api/v1/check",
             [](const auto&) { return FakeHttpClient::Reply(500); });
  EXPECT_EQ(service.RequestCheck(req).reason, "HTTP 500");
  http.Route("POST", "https://updates.test/api/v1/check",
             [](const auto&) { return FakeHttpClient::NoAnswer("Connection refused"); });
  EXPECT_EQ(service.RequestCheck(req).reason, "Connection refused");
  http.Route("POST", "https://updates.test/api/v1/check",
             [](const auto&) { return FakeHttpClient::TimedOut(); });
  EXPECT_EQ(service.RequestCheck(req).reason, "Timed out");
}

TEST(CheckRequest, TokenNeverGoesToAPlainOrBrokenEndpoint) {
  for (const char* base : {"http://updates.test", "", "https://", "ftp://x", "https://a b"}) {
    FakeHttpClient http;
    UpdateServiceConfig c = Config();
    c.serviceBase = base;
    UpdateService service(http, c, nullptr);
    UpdateCheckOutcome out = service.RequestCheck({WipedString("tok"), "prod", "i", "o"});
    EXPECT_EQ(out.kind, UpdateCheckOutcome::failed) << base;
    EXPECT_EQ(out.reason, "bad update endpoint") << base;
    // The report takes the same endpoint check but has no return value, so the request count is
    // the evidence that nothing was sent.
    service.SendReport("tok", "a", "b", "ok", "d");
    EXPECT_EQ(http.RequestCount(), 0u) << base;
  }
}

TEST(CheckRequest, ReportCarriesFourStringsAndNeedsAToken) {
  FakeHttpClient http;
  UpdateService service(http, Config(), nullptr);
  // The empty token stops the report although the endpoint is usable, which leaves the count at 0
  // until the next call.
  service.SendReport("", "a", "b", "ok", "d");
  EXPECT_EQ(http.RequestCount(), 0u);
  service.SendReport("tok", kCurrent, kOffered, "failed", "witness: x");
  ASSERT_EQ(http.RequestCount(), 1u);
  auto sent = http.Requests()[0];
  EXPECT_EQ(sent.url, "https://updates.test/api/v1/report");
  EXPECT_EQ(sent.totalTimeoutSeconds, 15);
  EXPECT_EQ(json::parse(sent.body), json({{"from_version", kCurrent},
                                          {"to_version", kOffered},
                                          {"result", "failed"},
                                          {"detail", "witness: x"}}));
}

// In order, the rows show: a plain match; blank lines, extra spaces and upper case tolerated; "\r"
// after the format line refused; another version refused; a short digest ending the search
// although a good line follows; the first of two good lines winning; a line without a space
// skipped; and two blocks with too little in them.
TEST(ReleaseBlock, DigestLines) {
  std::string d(64, 'a');
  std::string D(64, 'A');
  struct Case {
    std::string block;
    std::optional<std::string> want;
  } cases[] = {
      {"quorvane-release-v1\n2026-11-02-0001\nclient-linux " + d + "\n", d},
      {"quorvane-release-v1\n\n2026-11-02-0001\n\nother " + d + "\nclient-linux   " + D + "  \n",
       d},
      {"quorvane-release-v1\r\n2026-11-02-0001\nclient-linux " + d, std::nullopt},
      {"quorvane-release-v1\n2026-11-03-0001\nclient-linux " + d, std::nullopt},
      {"quorvane-release-v1\n2026-11-02-0001\nclient-linux abc\nclient-linux " + d, std::nullopt},
      {"quorvane-release-v1\n2026-11-02-0001\nclient-linux " + d + "\nclient-linux " +
           std::string(64, 'b'),
       d},
      {"quorvane-release-v1\n2026-11-02-0001\nclient-linux\nclient-linux " + d, d},
      {"quorvane-release-v1\n2026-11-02-0001\n", std::nullopt},
      {"quorvane-release-v1", std::nullopt},
  };
  for (const Case& c : cases)
    EXPECT_EQ(ReleaseBlockDigest("client-linux", kOffered, c.block), c.want) << c.block;
}

TEST(ReleaseSignatureTest, EitherKeyAndEveryByteCount) {
  std::vector<Bytes> keys = {KeyA().SpkiDer(), KeyB().SpkiDer()};
  std::string block = "quorvane-release-v1\n2026-11-02-0001\n";
  EXPECT_TRUE(VerifyReleaseSignature(KeyA().Sign(block), block, keys));
  EXPECT_TRUE(VerifyReleaseSignature(KeyB().Sign(block), block, keys));
  std::string changed = block;
  // Flips the lowest bit of the fourth character, turning "r" into "s", so the text keeps its
  // length and differs in one bit.
  changed[3] ^= 1;
  EXPECT_FALSE(VerifyReleaseSignature(KeyB().Sign(block), changed, keys));
  // One added newline must already break the signature, as must an empty signature and one that
  // lost its first byte.
  EXPECT_FALSE(VerifyReleaseSignature(KeyB().Sign(block), block + "\n", keys));
  EXPECT_FALSE(VerifyReleaseSignature("", block, keys));
  EXPECT_FALSE(VerifyReleaseSignature(KeyA().Sign(block).substr(1), block, keys));
  // A correct signature from a key outside the list has to fail, which shows that the list decides
  // and not the mere form of the signature.
  ReleaseSigner other = ReleaseSigner::Generate();
  EXPECT_FALSE(VerifyReleaseSignature(other.Sign(block), block, keys));
  // A key that cannot be read is passed over, not fatal.
  EXPECT_TRUE(VerifyReleaseSignature(KeyB().Sign(block), block, {Bytes{0x30, 0x03}, keys[1]}));
}

TEST(ReleaseSignatureTest, SpkiReaderStaysInsideTheData) {
  Bytes spki = KeyA().SpkiDer();
  // The sizes fit together: 24 bytes of header and 270 bytes of inner key make 294, the length for
  // a 2048-bit RSA key.
  ASSERT_EQ(spki.size(), 294u);
  auto inner = RsaKeyFromSubjectPublicKeyInfo(spki);
  ASSERT_TRUE(inner);
  EXPECT_EQ(inner->size(), 270u);
  // The header is 24 bytes; a cut inside it gives nothing, a cut right after it an empty key.
  for (size_t cut = 0; cut < 24; ++cut)
    EXPECT_FALSE(RsaKeyFromSubjectPublicKeyInfo(Bytes(spki.begin(), spki.begin() + cut))) << cut;
  EXPECT_EQ(RsaKeyFromSubjectPublicKeyInfo(Bytes(spki.begin(), spki.begin() + 24)), Bytes{});
  // 0x31 is the DER tag of a SET, where the outer element has to be a SEQUENCE, 0x30.
  Bytes noSequence = spki;
  noSequence[0] = 0x31;
  EXPECT_FALSE(RsaKeyFromSubjectPublicKeyInfo(noSequence));
  // Checks the keys built into the program, in contrast to the generated ones: there are two, and
  // the first can be read.
  EXPECT_EQ(CompiledReleaseKeys().size(), 2u);
  EXPECT_TRUE(RsaKeyFromSubjectPublicKeyInfo(CompiledReleaseKeys()[0]));
}

// Three witness stores on a fake HTTP client, each serving a block, a signature and a digest.
struct Witnesses {
  FakeHttpClient http;
  std::string version = kOffered;
  std::string digest;
  std::string block;
  std::string sig;

  // Leaves all three stores in the accepted state, signed with KeyB, the second key in the config.
  // The newline after the digest has to be trimmed by the code under test.
  explicit Witnesses(const std::string& offeredDigest) : digest(offeredDigest) {
    block = Lab::ReleaseBlock(version, {{"client-linux", digest}});
    sig = KeyB().Sign(block);
    for (int n = 1; n <= 3; ++n)
      Serve(n, block, sig, digest + "\n");
  }
  static std::string Base(int n) { return Config().witnessBases[n - 1] + "/prod/" + kOffered; }
  void Serve(int n, const std::string& b, const std::string& s, const std::string& d) {
    Put(Base(n) + ".release.block", b);
    Put(Base(n) + ".release.sig", s);
    Put(Base(n) + ".client-linux.sha256", d);
  }
  // The body is captured by value because the handler runs after this call has returned. Tests
  // call it again for an address to replace what the constructor served.
  void Put(const std::string& url, const std::string& body) {
    http.Route("GET", url, [body](const auto&) { return FakeHttpClient::Reply(200, body); });
  }
  // A 404 counts as an answer, so this takes the path where the status is not 200, not the one
  // where the client got no reply.
  void Missing(const std::string& url) {
    http.Route("GET", url, [](const auto&) { return FakeHttpClient::Reply(404); });
  }
};

TEST(WitnessConfirmation, AcceptsAndRefusesWithTheSevenTexts) {
  const std::string offered(64, 'c');
  const std::string other(64, 'd');
  // The reason doubles as the expected verdict: an empty one means that the release must be
  // accepted.
  struct Case {
    const char* name;
    std::function<void(Witnesses&)> tamper;
    std::string reason;
  } cases[] = {
      {"all agree", [](Witnesses&) {}, ""},
      {"witness 2 lacks its signature",
       [](Witnesses& w) { w.Missing(Witnesses::Base(2) + ".release.sig"); },
       "witness 2 did not serve a complete signed release"},
      {"another block",
       [](Witnesses& w) { w.Put(Witnesses::Base(3) + ".release.block", w.block + "x"); },
       "the witnesses serve different signed releases for 2026-11-02-0001"},
      {"another signature",
       [](Witnesses& w) { w.Put(Witnesses::Base(1) + ".release.sig", KeyA().Sign(w.block)); },
       "the witnesses serve different signed releases for 2026-11-02-0001"},
      {"digests disagree",
       [&](Witnesses& w) { w.Put(Witnesses::Base(2) + ".client-linux.sha256", other); },
       "the witnesses disagree on client-linux for 2026-11-02-0001"},
      {"digest case and space do not matter",
       [&](Witnesses& w) {
         // Upper case, leading spaces and CRLF on one store must still compare equal to the other
         // two.
         w.Put(Witnesses::Base(2) + ".client-linux.sha256", "  " + std::string(64, 'C') + "\r\n");
       },
       ""},
      {"witnesses agree on another digest",
       [&](Witnesses& w) {
         // All three stores change together, so they still agree with one another and the
         // comparison with the offer is what fails.
         for (int n = 1; n <= 3; ++n)
           w.Put(Witnesses::Base(n) + ".client-linux.sha256", other);
       },
       "the manifest we were served does not match the witnesses for 2026-11-02-0001"},
      {"signed by an unknown key",
       [](Witnesses& w) {
         // The signature is made once and served by all three. Separate signatures from separate
         // keys would end in the "different signed releases" refusal before any key was checked.
         std::string s = ReleaseSigner::Generate().Sign(w.block);
         for (int n = 1; n <= 3; ++n)
           w.Put(Witnesses::Base(n) + ".release.sig", s);
       },
       "2026-11-02-0001 is not signed by a Quorvane release key"},
      {"block lacks the component",
       [&](Witnesses& w) {
         // The block is signed anew with a trusted key and the digest files still match the offer,
         // so the checks before the component lookup pass.
         std::string b = Lab::ReleaseBlock(w.version, {{"client-mac", offered}});
         for (int n = 1; n <= 3; ++n)
           w.Serve(n, b, KeyA().Sign(b), offered);
       },
       "the signed release does not cover client-linux"},
      {"block signs another digest",
       [&](Witnesses& w) {
         // The stores' digest files keep the offered value and the signature is valid, which
         // leaves the digest inside the signed block as the one thing that differs.
         std::string b = Lab::ReleaseBlock(w.version, {{"client-linux", other}});
         for (int n = 1; n <= 3; ++n)
           w.Serve(n, b, KeyA().Sign(b), offered);
       },
       "the signed digest for client-linux does not match what was offered"},
  };
  for (const Case& c : cases) {
    // Each case gets fresh stores, so no tampering or request count carries over. They are
    // declared before the service because it keeps a reference to their client.
    Witnesses w(offered);
    c.tamper(w);
    UpdateService service(w.http, Config(), nullptr);
    // The offer is passed in upper case while the stores hold lower case, so an accepted case also
    // shows that the offer is lowered. The returned digest is the lower-case one.
    WitnessVerdict v = service.ConfirmWithWitnesses(kOffered, "prod", std::string(64, 'C'));
    EXPECT_EQ(v.accepted, c.reason.empty()) << c.name;
    EXPECT_EQ(v.reason, c.reason) << c.name;
    if (v.accepted) {
      EXPECT_EQ(v.digest, offered);
    }
    if (std::string(c.name) == "witness 2 lacks its signature") {
      for (const auto& r : w.http.Requests())
        EXPECT_EQ(r.url.find("w3.test"), std::string::npos) << "witness 3 was contacted";
      // Three requests go to witness 1 and two to witness 2, where the missing signature stops the
      // digest fetch.
      EXPECT_EQ(w.http.RequestCount(), 5u);
    }
  }
}

// No route is set up, since the version has to be refused before an address is built from it.
TEST(WitnessConfirmation, BadVersionFetchesNothing) {
  FakeHttpClient http;
  UpdateService service(http, Config(), nullptr);
  EXPECT_EQ(service.ConfirmWithWitnesses("../x", "prod", std::string(64, 'c')).reason,
            "malformed manifest");
  EXPECT_EQ(http.RequestCount(), 0u);
}

} // namespace
} // namespace Quorvane::Support
