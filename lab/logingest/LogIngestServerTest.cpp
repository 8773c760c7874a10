// The lab ingest service and the platform's HTTPS client, against each other over loopback.
#include "lab/logingest/LogIngestServer.h"

#include "app/logging/Gzip.h"

#include "lab/pki/LabPki.h"
#include "platform/http/HttpClient.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <zlib.h>

#include <fstream>

using namespace Quorvane;
using Platform::HttpRequest;
using Platform::SoupHttpClient;

namespace {
// One-shot compression: deflateBound sizes the buffer for the worst case up front, so a single
// deflate call with Z_FINISH can write the whole member and no output loop is needed. Adding 16 to
// MAX_WBITS makes zlib write a gzip header and trailer instead of its own wrapper.
std::string Gzip(const std::string& text) {
  z_stream z{};
  deflateInit2(&z, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 16 + MAX_WBITS, 8, Z_DEFAULT_STRATEGY);
  std::string out(deflateBound(&z, text.size()) + 32, '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(text.data()));
  z.avail_in = static_cast<uInt>(text.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  deflate(&z, Z_FINISH);
  // avail_out is what deflate left unused, so subtracting it cuts the zero padding off the end of
  // the member.
  out.resize(out.size() - z.avail_out);
  deflateEnd(&z);
  return out;
}

// Holds no line feed, because each test adds its own: the service takes a body only if its last
// line is ended, and it reports lines without the feed.
const std::string kLine =
    R"({"version":"1.1","host":"h","short_message":"hello","level":6,"timestamp":1.5})";

// Each test gets its own certificate folder, a server with its own token, and a client that trusts
// only the CA in that folder.
class LabIngest : public ::testing::Test {
protected:
  void SetUp() override {
    // mkdtemp writes the chosen name over the X's in place, so it needs a writable string, not a
    // temporary path.
    std::string tmpl = (std::filesystem::temp_directory_path() / "qv-ingest-XXXXXX").string();
    dir_ = mkdtemp(tmpl.data());
    // The certificates must be on disk before the server and the client are made, as both are
    // given paths into this folder.
    files_ = Lab::MakeLoopbackPki().WriteFiles(dir_);
    server_ = std::make_unique<Lab::LogIngestServer>(
        Lab::LogIngestServer::Options{files_.serverPem, files_.serverKeyPem, "secret-token"});
    std::string error;
    ASSERT_TRUE(server_->Start(&error)) << error;
    client_ = std::make_unique<SoupHttpClient>(SoupHttpClient::Options{files_.caPem.string()});
  }
  void TearDown() override {
    // The server stops before the folder with its certificate and key is removed.
    server_.reset();
    std::filesystem::remove_all(dir_);
  }
  // By default a request the fixture's server accepts; a test spoils one part of it. Authorization
  // must stay the last header, since the mounted test swaps the token through headers.back().
  HttpRequest Post(const std::string& body, const std::string& token = "secret-token") {
    HttpRequest r;
    r.method = "POST";
    r.url = server_->IngestUrl();
    r.headers = {{"Content-Type", "application/x-ndjson"},
                 {"Content-Encoding", "gzip"},
                 {"Authorization", "Bearer " + token}};
    r.body = Gzip(body);
    return r;
  }

  std::filesystem::path dir_;
  Lab::LoopbackPki::Files files_;
  std::unique_ptr<Lab::LogIngestServer> server_;
  std::unique_ptr<SoupHttpClient> client_;
};
} // namespace

TEST_F(LabIngest, AcceptsGzipGelfWithTheRightTokenAndRecordsLines) {
  auto ok = client_->Send(Post(kLine + "\n" + kLine + "\n"));
  ASSERT_TRUE(ok.answered) << ok.error;
  EXPECT_EQ(ok.status, 202);
  EXPECT_EQ(server_->AcceptedLines(), (std::vector<std::string>{kLine, kLine}));

  // Each case breaks one thing only: the wrong token comes with a good body and the bad bodies
  // with the right token, so a status has a single possible cause.
  struct Case {
    std::string body, token;
    int status;
  } cases[] = {
      {kLine + "\n", "wrong", 401},
      {"not json\n", "secret-token", 400},
      {kLine, "secret-token", 400}, // no final line feed
  };
  for (const auto& c : cases) {
    auto r = client_->Send(Post(c.body, c.token));
    EXPECT_EQ(r.status, c.status) << c.body;
  }
  auto requests = server_->IngestRequests();
  // Refused requests are recorded too, so one accepted and three refused make 4, while the
  // accepted lines stay at the 2 of the first request.
  ASSERT_EQ(requests.size(), 4u);
  EXPECT_EQ(requests[0].authorization, "Bearer secret-token");
  EXPECT_EQ(requests[0].contentEncoding, "gzip");
  EXPECT_EQ(server_->AcceptedLines().size(), 2u);
}

TEST_F(LabIngest, ScriptedStatusesHangsAndDroppedConnections) {
  using Lab::ScriptedReply;
  // Replies are taken in order, one per request, so the three sends below must keep this sequence.
  server_->ScriptIngest(
      {ScriptedReply::Status(503, "120"), ScriptedReply::Drop(), ScriptedReply::Hang(-1)});
  auto busy = client_->Send(Post(kLine + "\n"));
  EXPECT_EQ(busy.status, 503);
  EXPECT_EQ(busy.Header("retry-after"), "120");

  auto dropped = client_->Send(Post(kLine + "\n"));
  // A closed connection must look different from a refusal: no answer and status 0, where the 503
  // above counts as answered.
  EXPECT_FALSE(dropped.answered);
  EXPECT_EQ(dropped.status, 0);

  auto request = Post(kLine + "\n");
  // Hang(-1) holds the answer until the server stops, so only the client's own limit can end this
  // exchange.
  request.totalTimeoutSeconds = 0.5;
  auto started = std::chrono::steady_clock::now();
  auto hung = client_->Send(request);
  EXPECT_FALSE(hung.answered);
  EXPECT_EQ(hung.error, "timed out");
  // The bound is far above the 0.5 s limit, so a slow machine passes but a client that waits for
  // the server does not.
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(10));
  // The hanging reply carries the default status 202, yet its lines don't count as accepted
  // because that answer never went out.
  EXPECT_TRUE(server_->AcceptedLines().empty());
}

TEST_F(LabIngest, ConfigurationEndpointAnswersItsScript) {
  server_->ScriptConfig(
      {Lab::ScriptedReply::Json(R"({"enabled":false})"), Lab::ScriptedReply::Status(500)});
  HttpRequest get;
  get.url = server_->BaseUrl() + Lab::LogIngestServer::kConfigPath;
  get.headers = {{"Accept", "application/json"}, {"Authorization", "Bearer secret-token"}};
  auto first = client_->Send(get);
  EXPECT_EQ(first.status, 200);
  EXPECT_EQ(first.body, R"({"enabled":false})");
  EXPECT_EQ(client_->Send(get).status, 500);
  EXPECT_EQ(client_->Send(get).body, "{}"); // the default once the script is spent
  // Scripted and default answers are recorded alike: two from the script and one default make 3.
  ASSERT_EQ(server_->ConfigRequests().size(), 3u);
  EXPECT_EQ(server_->ConfigRequests()[0].accept, "application/json");
}

TEST_F(LabIngest, ClientVerifiesTheCertificateAndNeverFollowsRedirects) {
  // Without the lab CA the system store does not know the lab certificate: no answer at all.
  SoupHttpClient systemTrust;
  auto r = systemTrust.Send(Post(kLine + "\n"));
  EXPECT_FALSE(r.answered);
  // The TLS handshake fails before any HTTP is sent, so the server has nothing to record.
  EXPECT_TRUE(server_->IngestRequests().empty());
  // A CA file that cannot be read, or an address that is not http(s), fails before any request.
  SoupHttpClient badCa(SoupHttpClient::Options{(dir_ / "missing.pem").string()});
  auto noCa = badCa.Send(Post(kLine + "\n"));
  EXPECT_FALSE(noCa.answered);
  EXPECT_NE(noCa.error.find("trusted certificates"), std::string::npos) << noCa.error;
  HttpRequest ftp;
  ftp.url = "ftp://127.0.0.1/x";
  EXPECT_EQ(client_->Send(ftp).error, "not an http(s) address");
  EXPECT_TRUE(server_->IngestRequests().empty());
  // A redirect is returned, not followed: the token never travels to the other address.
  server_->ScriptIngest({Lab::ScriptedReply::Redirect(307, server_->IngestUrl() + "?again")});
  // The redirect points back at this same server, so a client that followed it would leave a
  // second ingest request. The count of 1 below shows it did not, and also that none of the
  // earlier sends got through.
  auto redirected = client_->Send(Post(kLine + "\n"));
  EXPECT_EQ(redirected.status, 307);
  EXPECT_EQ(server_->IngestRequests().size(), 1u);
}

// On a running lab's server: the ingest and the configuration answer where the lab puts them,
// take whatever bearer the lab's accounts accept, and keep a record file a test reads without
// the credential in it.
TEST_F(LabIngest, MountedOnALabServerRecordsEachRequestToItsFile) {
  // Declared before the ingest object so that it is destroyed after it, as the mounted routes
  // need.
  Lab::LabHttpsServer lab({files_.serverPem, files_.serverKeyPem});
  Lab::LogIngestServer::Mount mount;
  mount.configPath = "/updates/api/v1/log-config";
  mount.accepts = [](const std::string& header) { return header == "Bearer issued-by-lab"; };
  mount.recordFile = dir_ / "ingest.jsonl";
  Lab::LogIngestServer logs(lab, mount);
  std::string error;
  ASSERT_TRUE(lab.Start(&error)) << error;
  EXPECT_EQ(logs.IngestUrl(), lab.BaseUrl() + "/api/v1/logs");
  EXPECT_EQ(logs.ConfigUrl(), lab.BaseUrl() + "/updates/api/v1/log-config");
  logs.SetDefaultConfig(Lab::ScriptedReply::Json(R"({"retryAfter":60})"));

  auto post = Post(kLine + "\n" + kLine + "\n", "issued-by-lab");
  // Post aims at the fixture's own server, which is also running, so the address has to be
  // replaced.
  post.url = logs.IngestUrl();
  EXPECT_EQ(client_->Send(post).status, 202);
  post.headers.back().second = "Bearer secret-token"; // another service's token
  EXPECT_EQ(client_->Send(post).status, 401);
  HttpRequest get;
  get.url = logs.ConfigUrl();
  get.headers = {{"Accept", "application/json"}, {"Authorization", "Bearer issued-by-lab"}};
  EXPECT_EQ(client_->Send(get).body, R"({"retryAfter":60})");
  // Stopping here ends the routes before the record file is read and before the ingest object they
  // call into goes away.
  lab.Stop();

  std::ifstream file(dir_ / "ingest.jsonl");
  std::vector<nlohmann::json> records;
  for (std::string line; std::getline(file, line);)
    records.push_back(nlohmann::json::parse(line));
  // Both routes write to the one file in order of arrival: the accepted post, the refused post,
  // then the configuration request.
  ASSERT_EQ(records.size(), 3u);
  EXPECT_EQ(records[0]["role"], "ingest");
  EXPECT_EQ(records[0]["status"], 202);
  EXPECT_EQ(records[0]["authorized"], true);
  EXPECT_EQ(records[0]["contentType"], "application/x-ndjson");
  // Only a header of the post changed between the two sends, so its body still begins with the ten
  // bytes the first request carried.
  EXPECT_EQ(records[0]["gzipHeader"], Lab::HexBytes(post.body.substr(0, 10)));
  // The size counts the line feeds: kLine has 78 characters, so two lines make 2 * 79 = 158 bytes.
  EXPECT_EQ(records[0]["bodyBytes"], 2 * (kLine.size() + 1));
  ASSERT_EQ(records[0]["lines"].size(), 2u);
  EXPECT_EQ(records[0]["lines"][0]["short_message"], "hello");
  EXPECT_EQ(records[1]["status"], 401);
  EXPECT_EQ(records[1]["authorized"], false);
  EXPECT_EQ(records[2]["role"], "config");
  EXPECT_EQ(records[2]["accept"], "application/json");
  std::ifstream again(dir_ / "ingest.jsonl");
  const std::string text((std::istreambuf_iterator<char>(again)), std::istreambuf_iterator<char>());
  // Searching the raw text rather than one parsed field catches the token wherever in a record it
  // might appear.
  EXPECT_EQ(text.find("issued-by-lab"), std::string::npos);
  // The lines live in the file; memory keeps the requests only.
  EXPECT_TRUE(logs.AcceptedLines().empty());
  EXPECT_EQ(logs.IngestRequests().size(), 2u);
}

TEST(LabGunzip, RefusesTruncatedOrTrailingData) {
  // The ingest reads bodies with the client's own decompressor; a zlib-made member checks that it
  // reads more than what the client itself writes.
  std::string member = Gzip("abc\n");
  EXPECT_EQ(Logging::Gunzip(member), "abc\n");
  // A gzip member ends in an eight-byte trailer of checksum and length. Cutting three bytes leaves
  // the compressed data whole, so this passes only if the trailer is checked as well.
  EXPECT_FALSE(Logging::Gunzip(member.substr(0, member.size() - 3)));
  EXPECT_FALSE(Logging::Gunzip(member + "x"));
}

// The first argument stands for the command name and is not parsed as an option. Bad arguments
// must return 2 before the service starts, since a started one runs until interrupted and would
// hang the test.
TEST(LabIngestCommand, RefusesBadArguments) {
  const char* unknown[] = {"log-ingest", "--bogus"};
  EXPECT_EQ(Lab::RunLogIngestCommand(2, const_cast<char**>(unknown)), 2);
  const char* missing[] = {"log-ingest", "--token"};
  EXPECT_EQ(Lab::RunLogIngestCommand(2, const_cast<char**>(missing)), 2);
}
