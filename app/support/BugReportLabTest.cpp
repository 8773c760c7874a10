// A bug report through the lab portal: the report body, the sign-out on 401, and the log archive
// whose members are the collected files; hostile references from the portal send nothing.
#include "app/support/BugReports.h"
#include "app/support/LogCollection.h"

#include "app/support/SupportTestFakes.h"
#include "lab/pki/LabPki.h"
#include "lab/support/LabSupportPortal.h"
#include "platform/core/SerialQueue.h"
#include "platform/core/testing/ManualSerialQueue.h"
#include "platform/settings/Settings.h"

#include <gtest/gtest.h>
#include <optional>
#include <unistd.h>

#include <chrono>
#include <fstream>

namespace Quorvane::Support {
namespace BugReportLabTestLocal {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// Stands in for the accounts layer's API client until it lands: JSON in and out, bearer token,
// trace header, the caller's time-out.
class HttpPortalApi final : public PortalApi {
public:
  // The client and the base URL must outlive this object: the client is held by reference, and the
  // base is put before the path with no separator, so it must not end in a slash when paths begin
  // with one.
  HttpPortalApi(Platform::HttpClient& http, std::string base)
      : http_(http), base_(std::move(base)) {}
  // The time-out of each request in call order, so a test can check both how many portal calls
  // were made and how long each was allowed.
  std::vector<double> timeouts;
  ApiResult Request(const std::string& method, const std::string& path, const std::string& token,
                    const std::string& traceId, const std::optional<json>& body,
                    double timeout) override {
    Platform::HttpRequest r;
    r.method = method;
    r.url = base_ + path;
    r.headers = {{"Accept", "application/json"}};
    // An empty token or trace id leaves its header out altogether instead of sending it with no
    // value.
    if (!token.empty())
      r.headers.emplace_back("Authorization", "Bearer " + token);
    if (!traceId.empty())
      r.headers.emplace_back("X-Trace-Id", traceId);
    // The content type goes with the body: MarkSeen passes no body, and its POST then carries
    // neither.
    if (body) {
      r.headers.emplace_back("Content-Type", "application/json");
      r.body = body->dump();
    }
    r.totalTimeoutSeconds = timeout;
    // Noted before sending, so a request that gets no answer is counted too.
    timeouts.push_back(timeout);
    Platform::HttpResponse answer = http_.Send(r);
    return {answer.status, answer.body, answer.answered};
  }

private:
  Platform::HttpClient& http_;
  std::string base_;
};

// Makes a file of the given size without writing its contents, which keeps files of hundreds of
// MiB cheap where the file system supports holes. The inner scope closes the stream so that the
// file exists before it is resized, and the time is set last because resizing changes it. The age
// is in seconds before now.
void Sparse(const fs::path& p, uint64_t size, int age) {
  fs::create_directories(p.parent_path());
  { std::ofstream out(p, std::ios::binary); }
  fs::resize_file(p, size);
  fs::last_write_time(p, fs::file_time_type::clock::now() - std::chrono::seconds(age));
}

// A fixed byte pattern in place of random data, so trace ids repeat from run to run. The product
// wraps at 256: index 37 gives 259, stored as 3.
void Counter(uint8_t* out, size_t size) {
  for (size_t i = 0; i < size; ++i)
    out[i] = static_cast<uint8_t>(i * 7);
}

class BugReportLab : public ::testing::Test {
protected:
  // Builds from the server outwards. The server is started before its base URL is handed to the
  // API client and the upload, and the upload environment exists before the replies and the bug
  // reports copy its log function.
  void SetUp() override {
    // mkdtemp writes the final name over the X characters, so it needs a buffer it may change and
    // not a temporary string.
    std::string tmpl = (fs::temp_directory_path() / "qv-buglab-XXXXXX").string();
    dir_ = ::mkdtemp(tmpl.data());
    files_ = Lab::MakeLoopbackPki().WriteFiles(dir_ / "pki");
    server_ = std::make_unique<Lab::LabHttpsServer>(
        Lab::LabHttpsServer::Options{files_.serverPem, files_.serverKeyPem});
    std::string error;
    ASSERT_TRUE(server_->Start(&error)) << error;
    portal_ = std::make_unique<Lab::LabSupportPortal>(*server_, "tok-1");
    http_ = std::make_unique<Platform::SoupHttpClient>(
        Platform::SoupHttpClient::Options{files_.caPem.string()});
    api_ = std::make_unique<HttpPortalApi>(*http_, server_->BaseUrl());
    upload_.emplace(
        LogUploadEnvironment{.http = http_.get(),
                             .sources = {dir_ / "state/Quorvane", dir_ / "state/DiagnosticReports"},
                             .tempDir = dir_ / "tmp",
                             .portalBase = server_->BaseUrl(),
                             .log = [this](std::string_view l) { lines_.emplace_back(l); }});
    fs::create_directories(upload_->tempDir);
    // Three files, newest first by age: 300, 200 and 50 MiB at 10, 20 and 30 seconds. With a
    // budget of 400 MiB the second would bring the total to 500 and is left out, while the third
    // brings it to 350 and still fits.
    Sparse(upload_->sources.logFolder / "this-launch.log", 300ull << 20, 10);
    Sparse(upload_->sources.logFolder / "older.log", 200ull << 20, 20);
    Sparse(upload_->sources.crashFolder / "Quorvane-2026.crash", 50ull << 20, 30);
    replies_ = std::make_unique<SupportReplies>(SupportReplies::Environment{
        &shell_, api_.get(), &settings_, nullptr, &worker_, &worker_, Counter, upload_->log});
    // The two callbacks read the upload environment when they are called, so a test that changes
    // it after set-up changes what they use.
    bugs_ = std::make_unique<BugReports>(BugReports::Environment{
        &shell_, api_.get(), replies_.get(), Counter,
        [this] { return upload_->sources.logFolder / "this-launch.log"; },
        // The upload runs at once here; the app starts it on a background queue.
        [this](const std::string& ref, const std::string& token) {
          UploadLogArchive(*upload_, ref, token);
        },
        upload_->log});
  }
  // The server goes before the directory that holds its certificate and key files.
  void TearDown() override {
    server_.reset();
    fs::remove_all(dir_);
  }

  // Members are destroyed in reverse order, so the bug reports and the replies go before the
  // shell, settings, queue and API client whose addresses they hold. Keep the two below those.
  fs::path dir_;
  Lab::LoopbackPki::Files files_;
  std::unique_ptr<Lab::LabHttpsServer> server_;
  std::unique_ptr<Lab::LabSupportPortal> portal_;
  std::unique_ptr<Platform::SoupHttpClient> http_;
  std::unique_ptr<HttpPortalApi> api_;
  std::optional<LogUploadEnvironment> upload_; // made once the portal is up
  Testing::FakeShell shell_;
  Platform::MemorySettings settings_;
  Platform::ManualSerialQueue worker_;
  std::unique_ptr<SupportReplies> replies_;
  std::unique_ptr<BugReports> bugs_;
  std::vector<std::string> lines_;
};

TEST_F(BugReportLab, FiledReportAndItsLogArchive) {
  // The inner braces make an array holding one attachment object. That one attachment is what
  // raises the filing time-out to 120 seconds.
  json reply = bugs_->SubmitBug(json::array(
      {{{"title", "Audio stutters"},
        {"description", "Since this morning."},
        {"attachments", {{{"name", "shot.png"}, {"type", "image/png"}, {"data", "iVBORw=="}}}}}}));
  EXPECT_EQ(reply, json({{"ok", true}, {"reference", "BUG-1"}, {"emailedTo", "support@lab.test"}}));
  // One entry only: the archive goes through the HTTP client directly and not through the API
  // client that records time-outs.
  EXPECT_EQ(api_->timeouts, std::vector<double>{120});
  ASSERT_EQ(portal_->Filed().size(), 1u);
  json filed = json::parse(portal_->Filed()[0]);
  EXPECT_EQ(filed["title"], "Audio stutters");
  EXPECT_EQ(filed["attachments"][0]["name"], "shot.png");
  EXPECT_TRUE(filed.contains("diagnostics"));

  auto uploads = portal_->Uploads();
  ASSERT_EQ(uploads.size(), 1u);
  EXPECT_EQ(uploads[0].reference, "BUG-1");
  ASSERT_TRUE(uploads[0].readable);
  // The expected members come from the same collection the upload uses, as pairs of name and size.
  // The first character of each path, the leading slash, is dropped because the archive stores
  // relative names.
  std::vector<std::pair<std::string, int64_t>> want;
  for (const fs::path& p : CollectLogFiles(upload_->sources))
    want.emplace_back(p.string().substr(1), static_cast<int64_t>(fs::file_size(p)));
  EXPECT_EQ(uploads[0].members, want);
  // Checked apart from the comparison above, which would also hold if both lists were empty; it
  // guards the index below as well.
  ASSERT_EQ(want.size(), 2u) << "300 MiB and 50 MiB fit in 400 MiB; 200 MiB does not";
  EXPECT_EQ(want[1].first,
            (upload_->sources.crashFolder / "Quorvane-2026.crash").string().substr(1));
  // The upload runs inside SubmitBug, after the line saying the report was filed, so its own line
  // is the last.
  EXPECT_EQ(lines_.back(), "[Bug] BUG-1: log archive of 2 files, " +
                               std::to_string(uploads[0].bytes) + " bytes -> HTTP 201");
  // The archive built for the upload must not stay behind in the temporary folder.
  EXPECT_TRUE(fs::is_empty(upload_->tempDir));
}

// A filed report is the user's to read back: support's answer shows unread until the report is
// seen, and the user's own answer joins the conversation.
TEST_F(BugReportLab, ARepliedReportIsUnreadUntilSeenAndTakesTheUsersAnswer) {
  ASSERT_EQ(bugs_->SubmitBug(json::array({{{"title", "Audio stutters"}, {"description", "d"}}}))
                .value("reference", ""),
            "BUG-1");
  json mine = bugs_->MyReports();
  ASSERT_EQ(mine["ok"], true) << mine.dump();
  ASSERT_EQ(mine["reports"].size(), 1u);
  EXPECT_EQ(mine["reports"][0]["title"], "Audio stutters");
  EXPECT_EQ(mine["unread"], 0);

  // An unknown reference is refused, while an empty one is accepted; the reply then shows up on
  // the one report filed here.
  EXPECT_FALSE(portal_->AddSupportReply("BUG-9", "no such report"));
  ASSERT_TRUE(portal_->AddSupportReply("", "We are looking into it."));
  mine = bugs_->MyReports();
  EXPECT_EQ(mine["unread"], 1);
  json reply = mine["reports"][0]["replies"][0];
  EXPECT_EQ(reply["from"], "quorvane");
  EXPECT_EQ(reply["body"], "We are looking into it.");
  EXPECT_EQ(reply["unread"], true);

  EXPECT_EQ(bugs_->MarkSeen("BUG-1"), json({{"ok", true}}));
  // Asks the portal again, so the zero shows that the seen mark arrived there and not merely that
  // the call returned ok.
  EXPECT_EQ(bugs_->MyReports()["unread"], 0);
  EXPECT_EQ(bugs_->ReplyBug("BUG-1", "It happens on every start.")["ok"], true);
  // Replies come oldest first: support's at index 0, the user's at index 1.
  json replies = bugs_->MyReports()["reports"][0]["replies"];
  ASSERT_EQ(replies.size(), 2u);
  EXPECT_EQ(replies[1]["from"], "user");
  EXPECT_EQ(replies[1]["body"], "It happens on every start.");
}

TEST_F(BugReportLab, HostileReferencesFromThePortalSendNothing) {
  fs::create_directories(dir_ / "victim");
  std::ofstream(dir_ / "victim/keep") << "keep";
  // A climb out of the folder, a path separator, a leading dot and a 65-character name. SubmitBug
  // hands each on as it came, so it is the upload that has to turn it down.
  for (const std::string& ref :
       std::vector<std::string>{"../..", "a/b", ".x", std::string(65, 'r')}) {
    portal_->ScriptFiling(201, json{{"reference", ref}}.dump());
    json reply = bugs_->SubmitBug(json::array({{{"title", "t"}, {"description", "d"}}}));
    // The portal did accept the report, so the page still gets ok and the reference as sent; only
    // the archive is withheld.
    EXPECT_EQ(reply["ok"], true) << ref;
    EXPECT_EQ(reply["reference"], ref);
  }
  EXPECT_TRUE(portal_->Uploads().empty());
  // Besides sending nothing, the refused references must leave files outside the temporary folder
  // alone and no partial archive in it.
  EXPECT_TRUE(fs::exists(dir_ / "victim/keep"));
  EXPECT_TRUE(fs::exists(upload_->sources.logFolder / "this-launch.log"));
  EXPECT_TRUE(fs::is_empty(upload_->tempDir));
}

TEST_F(BugReportLab, ExpiredTokenSignsOut) {
  // The portal was set up with another token, so it answers 401 although the shell still believes
  // it has a session.
  shell_.session->accessToken = "stale";
  json reply = bugs_->SubmitBug(json::array({{{"title", "t"}, {"description", "d"}}}));
  EXPECT_EQ(reply["code"], "token_expired");
  EXPECT_FALSE(shell_.session);
  // One request at the time-out for a report without attachments: the 401 is not retried.
  EXPECT_EQ(api_->timeouts, std::vector<double>{20});
  EXPECT_TRUE(portal_->Uploads().empty());
}

} // namespace
} // namespace BugReportLabTestLocal
} // namespace Quorvane::Support
