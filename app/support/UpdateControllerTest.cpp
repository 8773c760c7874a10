// The update controller against the lab's update service and witness stores, with keys made by
// the test, installing into a temporary root; and its policy (window, holds, terminal) on fakes.
#include "app/support/UpdateController.h"

#include "lab/pki/LabPki.h"
#include "lab/update/UpdateLab.h"
#include "platform/core/testing/FakeClock.h"
#include "platform/core/testing/ManualExecutor.h"
#include "platform/core/testing/ManualSerialQueue.h"
#include "platform/http/testing/FakeHttpClient.h"

#include <archive.h>
#include <archive_entry.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>
#include <functional>

namespace Quorvane::Support {
namespace UpdateControllerTestLocal {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// Several expectations spell these values out as plain text, so a change here has to be carried
// into them. kNew must count as the later version, or the check would report no update.
constexpr char kCurrent[] = "2026-10-15-0001";
constexpr char kNew[] = "2026-11-02-0001";

// Builds a gzipped tar in memory with one executable entry at bin/quorvane, the path the relaunch
// expectation names below `current`; `text` becomes the file's content.
std::string ReleaseTarball(const std::string& text) {
  archive* a = archive_write_new();
  archive_write_set_format_pax_restricted(a);
  archive_write_add_filter_gzip(a);
  // The finished archive has to fit into these 65536 bytes, because archive_write_open_memory
  // writes into the given buffer and does not enlarge it.
  std::vector<char> buffer(1 << 16);
  size_t used = 0;
  archive_write_open_memory(a, buffer.data(), buffer.size(), &used);
  archive_entry* e = archive_entry_new();
  archive_entry_set_pathname(e, "bin/quorvane");
  archive_entry_set_filetype(e, AE_IFREG);
  archive_entry_set_perm(e, 0755);
  // The size has to be set before the header is written, since tar stores it ahead of the content.
  archive_entry_set_size(e, static_cast<la_int64_t>(text.size()));
  archive_write_header(a, e);
  archive_write_data(a, text.data(), text.size());
  archive_entry_free(e);
  // Closing flushes the compressor and the end of the archive, so `used` has its final value only
  // after this call.
  archive_write_close(a);
  archive_write_free(a);
  return std::string(buffer.data(), used);
}

// One key for the whole run, made on first use, so that the lab which signs and the controller
// which verifies work with the same one.
const Lab::ReleaseSigner& Signer() {
  static Lab::ReleaseSigner s = Lab::ReleaseSigner::Generate();
  return s;
}
// SetUp lists this key ahead of the signing one, so a good release passes only if verification
// goes on past the first key that does not match.
const Lab::ReleaseSigner& OtherKey() {
  static Lab::ReleaseSigner s = Lab::ReleaseSigner::Generate();
  return s;
}

// Passes requests to the lab, or answers one itself when the test's hook does.
struct HookedHttp final : Platform::HttpClient {
  // Not owned, and it has to be set before a request that the hook leaves unanswered.
  Platform::HttpClient* inner = nullptr;
  std::function<std::optional<Platform::HttpResponse>(const Platform::HttpRequest&)> hook;
  Platform::HttpResponse Send(const Platform::HttpRequest& request) override {
    // A hook that returns nullopt lets the request through, so a test can catch a single URL and
    // have the lab answer the rest.
    if (hook)
      if (std::optional<Platform::HttpResponse> answer = hook(request))
        return *answer;
    return inner->Send(request);
  }
};

// Runs the controller with a real HTTP client against a local HTTPS server, while queues, clock,
// settings and screen are fakes. Queued work waits until Settle or RunDue drives it, so a test can
// change the state between two steps.
class UpdateLabTest : public ::testing::Test {
protected:
  void SetUp() override {
    // mkdtemp writes the generated name over the X characters, so it needs a string it can modify.
    std::string tmpl = (fs::temp_directory_path() / "qv-update-XXXXXX").string();
    dir_ = ::mkdtemp(tmpl.data());
    files_ = Lab::MakeLoopbackPki().WriteFiles(dir_ / "pki");
    server_ = std::make_unique<Lab::LabHttpsServer>(
        Lab::LabHttpsServer::Options{files_.serverPem, files_.serverKeyPem});
    std::string error;
    ASSERT_TRUE(server_->Start(&error)) << error;
    lab_ = std::make_unique<Lab::UpdateLab>(*server_, Signer());
    http_ = std::make_unique<Platform::SoupHttpClient>(
        Platform::SoupHttpClient::Options{files_.caPem.string()});
    root_ = dir_ / "install";
    // Imitates an installed copy: a versions directory and a `current` link to the running one.
    // The link is relative, which is why Current() yields texts such as
    // "versions/2026-10-15-0001".
    fs::create_directories(root_ / "versions" / kCurrent / "bin");
    fs::create_symlink(fs::path("versions") / kCurrent, root_ / "current");
    main_.RunPending();

    hooked_.inner = http_.get();
    UpdateServiceConfig service;
    service.serviceBase = lab_->ServiceBase();
    service.witnessBases = lab_->WitnessBases();
    service.releaseKeys = {OtherKey().SpkiDer(), Signer().SpkiDer()};
    service.currentVersion = kCurrent;
    UpdateController::Environment env{
        .main = &main_,
        .worker = &worker_,
        .timers = &timers_,
        .clock = &clock_,
        .settings = &settings_,
        .http = &hooked_,
        .service = std::move(service),
        .installRoot = root_,
        .osBuild = "Debian GNU/Linux 12 (bookworm)",
        .accessToken =
            [this] {
              ++tokenReads_;
              return WipedString(token_);
            },
        .videoVisible = [this] { return visible_; },
        // As the program's subscription: the current value first, at once on the main thread.
        .watchVideoVisible =
            [this](std::function<void(bool)> f) {
              watch_ = std::move(f);
              watch_(visible_);
            },
        .showMessage = [this](const std::string& m) { messages_.push_back(m); },
        .relaunch = [this](const fs::path& p) { relaunched_.push_back(p); },
        .localMinuteOfDay = [this] { return minute_; },
        .log =
            [this](std::string_view l) {
              // The hook runs in the middle of the controller's work, at the moment a line is
              // logged, which lets a test change the state between two steps of one call.
              lines_.emplace_back(l);
              if (onLine_)
                onLine_(lines_.back());
            }};
    controller_ = std::make_unique<UpdateController>(env);
  }
  void TearDown() override {
    // The controller goes first, since its environment points at members of this fixture; the
    // server stops before the directory with its files is removed.
    controller_.reset();
    server_.reset();
    fs::remove_all(dir_);
  }
  // Worker results post back to the main executor, which may post new work, so this repeats until
  // one round finds both queues empty. The timers are left out on purpose: they move only when a
  // test calls RunDue.
  void Settle() {
    while (main_.RunPending() + worker_.RunPending() > 0) {
    }
  }
  void Check(bool user = true) {
    controller_->CheckNow(user);
    Settle();
  }
  std::string Current() { return fs::read_symlink(root_ / "current").string(); }
  // The app quits (the controller goes) while the request to `prefix` is in flight.
  void QuitWhileRequesting(const std::string& prefix) {
    lab_->Publish(kNew, ReleaseTarball("new build"));
    bool reached = false, cancelled = false;
    hooked_.hook = [&](const Platform::HttpRequest& r) -> std::optional<Platform::HttpResponse> {
      // Searching backwards from position 0 can match only at the start, so this tests whether the
      // URL begins with the prefix.
      if (r.url.rfind(prefix, 0) != 0)
        return std::nullopt;
      reached = true;
      // Destroying the controller inside Send places the quit in the middle of a request without
      // needing a second thread.
      controller_.reset();
      // A request that carries no cancellation token counts as not cancelled, so forgetting to
      // pass one fails the test as well.
      cancelled = r.cancellation && r.cancellation->IsCancelled();
      return Platform::FakeHttpClient::NoAnswer("cancelled");
    };
    controller_->CheckNow(true);
    // Also drains what is queued after the controller has gone, so a callback that still used it
    // would run here.
    Settle();
    EXPECT_TRUE(reached);
    EXPECT_TRUE(cancelled) << "the quit left the request to " << prefix << " running";
    EXPECT_EQ(Current(), std::string("versions/") + kCurrent);
  }
  // Looks for a part of any line kept so far and says nothing about order; where the latest line
  // matters, the tests look at lines_.back().
  bool Logged(const std::string& text) {
    for (const auto& l : lines_)
      if (l.find(text) != std::string::npos)
        return true;
    return false;
  }
  // Changes the value that is polled and then tells the subscriber, who exists only after the
  // first hold. Tests that set visible_ directly change the polled value without announcing it.
  void SetVisible(bool v) {
    visible_ = v;
    if (watch_)
      watch_(v);
    Settle();
  }

  fs::path dir_, root_;
  Lab::LoopbackPki::Files files_;
  std::unique_ptr<Lab::LabHttpsServer> server_;
  std::unique_ptr<Lab::UpdateLab> lab_;
  std::unique_ptr<Platform::SoupHttpClient> http_;
  Platform::ManualExecutor main_;
  Platform::ManualSerialQueue worker_, timers_;
  Platform::FakeClock clock_;
  Platform::MemorySettings settings_;
  std::string token_ = "lab-token";
  int tokenReads_ = 0;
  bool visible_ = false;
  // Noon lies outside the default window of 02:00 to 05:00, so a scheduled install is held unless
  // a test moves the time.
  int minute_ = 12 * 60;
  std::function<void(bool)> watch_;
  std::function<void(const std::string&)> onLine_;
  std::vector<std::string> messages_, lines_;
  std::vector<fs::path> relaunched_;
  HookedHttp hooked_;
  std::unique_ptr<UpdateController> controller_;
};

TEST_F(UpdateLabTest, CheckConfirmDownloadInstallAndRelaunch) {
  lab_->Publish(kNew, ReleaseTarball("new build"));
  Check(true); // asked by a person: the window does not apply
  EXPECT_TRUE(Logged("[Update] 2026-11-02-0001 is available — confirming with the witnesses"));
  EXPECT_TRUE(Logged("[Update] 2026-11-02-0001 confirmed by 3 witnesses ("));
  EXPECT_TRUE(Logged("[Update] 2026-11-02-0001 is staged"));
  EXPECT_TRUE(Logged("[Update] installing the staged update — staged"));
  EXPECT_EQ(Current(), "versions/2026-11-02-0001");
  EXPECT_TRUE(fs::exists(root_ / "versions" / kCurrent)) << "the previous version stays";
  EXPECT_EQ(relaunched_, std::vector<fs::path>{root_ / "current/bin/quorvane"});
  EXPECT_TRUE(messages_.empty());
  // The offer still shows after the install, because nothing on this path clears the offered
  // version.
  EXPECT_EQ(controller_->TerminalStatus()["available"], json({{"version", kNew}}));
  // Confirming, fetching and installing must not ask the check endpoint again, hence exactly one
  // request.
  auto checks = server_->Requests("/updates/api/v1/check");
  ASSERT_EQ(checks.size(), 1u);
  json body = json::parse(checks[0].body);
  EXPECT_EQ(body["component"], "client-linux");
  EXPECT_EQ(body["os_build"], "Debian GNU/Linux 12 (bookworm)");
  EXPECT_EQ(body["install_id"].get<std::string>().size(), 36u);
}

// Each case expects its own line, so a refusal for the wrong reason fails too. The last case
// passes the witnesses and breaks only in the download, which is why its line comes from the
// update framework and not from ConfirmOffer.
TEST_F(UpdateLabTest, RefusalsLeaveCurrentUntouched) {
  struct Case {
    const char* name;
    std::function<void(Lab::UpdateLab&)> tamper;
    std::string line;
  } cases[] = {
      {"witness 2 lacks the signature", [](Lab::UpdateLab& l) { l.WitnessMissing(2, "sig"); },
       "REFUSED — witness 2 did not serve a complete signed release"},
      {"witness 3 serves another block",
       [](Lab::UpdateLab& l) { l.WitnessServe(3, "block", "quorvane-release-v1\nx\n"); },
       "REFUSED — the witnesses serve different signed releases for 2026-11-02-0001"},
      {"witness 1 another digest",
       [](Lab::UpdateLab& l) { l.WitnessServe(1, "sha256", std::string(64, 'e')); },
       "REFUSED — the witnesses disagree on client-linux for 2026-11-02-0001"},
      {"all witnesses another digest",
       [](Lab::UpdateLab& l) {
         // All three have to change: altering one would make the witnesses disagree with each
         // other, which is the case before this one.
         for (int n = 1; n <= 3; ++n)
           l.WitnessServe(n, "sha256", std::string(64, 'e'));
       },
       "REFUSED — the manifest we were served does not match the witnesses for 2026-11-02-0001"},
      {"signed by an unknown key",
       [](Lab::UpdateLab& l) {
         // The key is made on the spot and is not among the accepted ones. All three witnesses
         // serve the same signature, so they agree and the refusal has to come from the key check.
         std::string sig = Lab::ReleaseSigner::Generate().Sign("x");
         for (int n = 1; n <= 3; ++n)
           l.WitnessServe(n, "sig", sig);
       },
       "REFUSED — 2026-11-02-0001 is not signed by a Quorvane release key"},
      {"a tampered byte in the download", [](Lab::UpdateLab& l) { l.TamperDownload(true); },
       "[Update] the update framework aborted: download: quorvane-stream-linux-x86_64.tar.gz does "
       "not match its size and SHA-256"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The cases share one lab, so each starts from a fresh release and an untouched download;
    // otherwise the damage of the case before could decide this one.
    lab_->Publish(kNew, ReleaseTarball("new build"));
    lab_->TamperDownload(false);
    c.tamper(*lab_);
    // Without this, a line logged by an earlier case could satisfy the expectation below.
    lines_.clear();
    Check(true);
    EXPECT_TRUE(Logged(c.line)) << (lines_.empty() ? "" : lines_.back());
    EXPECT_EQ(Current(), "versions/2026-10-15-0001");
    EXPECT_TRUE(relaunched_.empty());
    ASSERT_FALSE(lab_->Reports().empty());
    json report = json::parse(lab_->Reports().back());
    EXPECT_EQ(report["result"], "failed");
    EXPECT_EQ(report["to_version"], kNew);
  }
  // A person asked each time: every refusal is shown, and so is the download that failed its
  // check.
  ASSERT_EQ(messages_.size(), 6u);
  EXPECT_EQ(messages_.back(), "The update could not be installed: download: "
                              "quorvane-stream-linux-x86_64.tar.gz does not match its size and "
                              "SHA-256");
}

// An offer that is confirmed but cannot end installed (a download that fails its hash, a copy
// not installed by scripts/install-user) is told to the person who asked for it in the product
// window, never to nobody: a scheduled check and the terminal's check only log and report.
TEST_F(UpdateLabTest, AnUpdateThatCannotBeInstalledIsToldToWhoAskedForIt) {
  const std::string tampered = "The update could not be installed: download: "
                               "quorvane-stream-linux-x86_64.tar.gz does not match its size and "
                               "SHA-256";
  const std::string notHere = std::string(kNew) +
                              " is available, but this copy cannot install updates: this build "
                              "was not installed by scripts/install-user (no " +
                              (root_ / "versions").string() + ")";
  enum class Asked { person, schedule, terminal };
  struct Case {
    const char* name;
    Asked asked;
    // False moves the versions directory aside while the case runs, and its absence is what makes
    // the installer refuse this copy.
    bool installedHere;
    std::vector<std::string> messages;
  } cases[] = {
      {"a person, a tampered download", Asked::person, true, {tampered}},
      {"the schedule, a tampered download", Asked::schedule, true, {}},
      {"the terminal, a tampered download", Asked::terminal, true, {}},
      {"a person, a copy that cannot install", Asked::person, false, {notHere}},
      {"the schedule, a copy that cannot install", Asked::schedule, false, {}},
  };
  lab_->Publish(kNew, ReleaseTarball("new build"));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    messages_.clear();
    // Only a copy that can install gets as far as the download, so tampering is turned on for
    // those cases alone; the others must stop before it.
    lab_->TamperDownload(c.installedHere);
    if (!c.installedHere)
      fs::rename(root_ / "versions", root_ / "versions.aside");
    if (c.asked == Asked::terminal)
      controller_->CheckFromTerminal([](json) {});
    else
      controller_->CheckNow(c.asked == Asked::person);
    Settle();
    // Put back before the expectations, since reading the state and running the next case need the
    // complete install.
    if (!c.installedHere)
      fs::rename(root_ / "versions.aside", root_ / "versions");
    EXPECT_EQ(messages_, c.messages);
    EXPECT_EQ(Current(), std::string("versions/") + kCurrent);
    EXPECT_TRUE(relaunched_.empty());
  }
}

// An older version counts as no update rather than as a failure, so the person sees the same
// message as for an empty 204 answer.
TEST_F(UpdateLabTest, CheckAnswersThatOfferNothing) {
  struct Case {
    int status;
    std::string body;
    std::string line;
    std::string message;
  } cases[] = {
      {204, "", "", "You are on the latest version (2026-10-15-0001)."},
      {500, "{}", "[Update] check failed: HTTP 500", "Could not check for updates: HTTP 500"},
      {200, R"({"version":"../../../x","feed_token":"t","files":[{"name":"a","sha256":"b"}]})",
       "[Update] check failed: malformed manifest",
       "Could not check for updates: malformed manifest"},
      {200, R"({"version":"2026-01-01-0001","feed_token":"t","files":[{"name":"a","sha256":"b"}]})",
       "[Update] 2026-01-01-0001 is not newer than this build (2026-10-15-0001) — no update",
       "You are on the latest version (2026-10-15-0001)."},
  };
  for (const Case& c : cases) {
    lines_.clear();
    messages_.clear();
    lab_->CheckAnswer(c.status, c.body);
    Check(true);
    if (!c.line.empty()) {
      EXPECT_TRUE(Logged(c.line)) << c.line;
    }
    EXPECT_EQ(messages_, std::vector<std::string>{c.message});
    // The server keeps the requests of earlier cases, so the two counts are compared with each
    // other instead of with a fixed number.
    EXPECT_EQ(server_->Requests().size(), server_->Requests("/updates/api/v1/check").size())
        << "nothing beyond the check was fetched";
  }
  EXPECT_EQ(Current(), "versions/2026-10-15-0001");
}

TEST_F(UpdateLabTest, TokenNeverGoesToAPlainEndpointOrWithoutASession) {
  // The address leads to the running lab server, but over plain http. A request count of 0 then
  // shows that the endpoint was refused before anything was sent.
  settings_.Set("UpdateEndpoint",
                "http://127.0.0.1:" + std::to_string(server_->Port()) + "/updates");
  Check(true);
  EXPECT_EQ(messages_,
            std::vector<std::string>{"Could not check for updates: bad update endpoint"});
  EXPECT_EQ(server_->RequestCount(), 0u);
  // Brings back the configured https base, so that the second half depends on the missing token
  // alone.
  settings_.Remove("UpdateEndpoint");
  token_.clear();
  Check(true);
  EXPECT_EQ(messages_.back(), "Sign in to check for updates.");
  EXPECT_TRUE(Logged("[Update] not signed in — updates are checked as the signed-in user"));
  EXPECT_EQ(server_->RequestCount(), 0u);
}

TEST_F(UpdateLabTest, HeldWhileVisibleAndOutsideTheWindow) {
  lab_->Publish(kNew, ReleaseTarball("new build"));
  visible_ = true;
  controller_->CheckNow(false); // scheduled: the window applies
  Settle();
  EXPECT_TRUE(Logged("[Update] holding the install (staged) — a session is live"));
  EXPECT_TRUE(controller_->Holding());
  // RunDue takes a point in time, not a delay. The first retry falls due at 300 s; the one at 600
  // s further down exists only if the first tick armed the next.
  timers_.RunDue(std::chrono::steady_clock::time_point{} + std::chrono::seconds(300));
  Settle();
  EXPECT_EQ(lines_.back(), "[Update] holding the install (the window opened) — a session is live");
  SetVisible(false); // the session ends at noon: outside 02:00-05:00
  EXPECT_EQ(lines_.back(),
            "[Update] holding the install (the session ended) — outside 02:00-05:00 local");
  EXPECT_EQ(controller_->TerminalStatus()["staged"], true);
  // Minute 180 lies between 120 (02:00) and 300 (05:00), and the video is hidden by now, so the
  // next tick finds nothing left to wait for.
  minute_ = 3 * 60;
  timers_.RunDue(std::chrono::steady_clock::time_point{} + std::chrono::seconds(600));
  Settle();
  EXPECT_TRUE(Logged("[Update] installing the staged update — the window opened"));
  EXPECT_EQ(Current(), "versions/2026-11-02-0001");
  EXPECT_EQ(relaunched_.size(), 1u);
}

// A release a scheduled check staged and holds for the window installs as soon as a person asks
// for it, without waiting for the window's next look.
TEST_F(UpdateLabTest, AskingForAReleaseHeldForTheWindowInstallsItAtOnce) {
  lab_->Publish(kNew, ReleaseTarball("new build"));
  controller_->CheckNow(false); // scheduled, at noon: outside 02:00-05:00
  Settle();
  EXPECT_TRUE(Logged("[Update] holding the install (staged) — outside 02:00-05:00 local"));
  ASSERT_TRUE(controller_->Holding());
  // The same version is offered again, so StartFramework releases the install it already holds
  // instead of fetching a second time.
  Check(true);
  EXPECT_TRUE(Logged("[Update] installing the staged update — asked for"));
  EXPECT_EQ(Current(), "versions/2026-11-02-0001");
  EXPECT_EQ(relaunched_.size(), 1u);
  EXPECT_TRUE(messages_.empty());
}

TEST_F(UpdateLabTest, StagedReleaseHeldAtQuitIsInstalledWithoutRelaunch) {
  controller_->InstallStagedAtQuit(); // nothing staged: nothing happens
  EXPECT_EQ(Current(), std::string("versions/") + kCurrent);
  lab_->Publish(kNew, ReleaseTarball("new build"));
  // A visible video blocks the normal release whatever the window says, so the install below can
  // only come from the quit.
  visible_ = true;
  controller_->CheckNow(false);
  Settle();
  ASSERT_TRUE(controller_->Holding());
  controller_->InstallStagedAtQuit();
  EXPECT_TRUE(Logged("[Update] installing the staged update — the app is quitting"));
  EXPECT_TRUE(Logged("[Update] 2026-11-02-0001 is installed and runs from the next start"));
  EXPECT_EQ(Current(), "versions/2026-11-02-0001");
  EXPECT_TRUE(relaunched_.empty()) << "the app is quitting; the next start runs the new build";
  EXPECT_FALSE(controller_->Holding());
  // An unchanged number of lines shows that the second call returned before logging anything, and
  // so before installing.
  const size_t lines = lines_.size();
  controller_->InstallStagedAtQuit(); // once only
  EXPECT_EQ(lines_.size(), lines);
}

// The app quits while the release downloads: the download (allowed half an hour) must be
// abandoned, or the quit waits for it on the worker's join; nothing is staged or installed.
TEST_F(UpdateLabTest, QuitDuringTheDownloadCancelsItAndLeavesCurrent) {
  lab_->Publish(kNew, ReleaseTarball("new build"));
  bool reached = false, cancelled = false;
  hooked_.hook = [&](const Platform::HttpRequest& r) -> std::optional<Platform::HttpResponse> {
    // The check and the witness requests go through to the lab, so the offer is truly confirmed
    // and the quit falls into the download of the archive.
    if (r.url.find(".tar.gz") == std::string::npos)
      return std::nullopt;
    reached = true;
    controller_.reset(); // the quit, while this request is in flight on the worker
    cancelled = r.cancellation && r.cancellation->IsCancelled();
    return Platform::FakeHttpClient::NoAnswer(cancelled ? "cancelled" : "still downloading");
  };
  controller_->CheckNow(true);
  Settle();
  ASSERT_TRUE(reached);
  EXPECT_TRUE(cancelled) << "the quit left the release's download running";
  EXPECT_EQ(Current(), std::string("versions/") + kCurrent);
  EXPECT_FALSE(fs::exists(root_ / "versions" / kNew));
  EXPECT_TRUE(relaunched_.empty());
}

// The install at quit fails (the staged archive went bad on disk): the running build stays.
TEST_F(UpdateLabTest, FailedInstallAtQuitLeavesCurrent) {
  lab_->Publish(kNew, ReleaseTarball("new build"));
  visible_ = true;
  controller_->CheckNow(false);
  Settle();
  ASSERT_TRUE(controller_->Holding());
  size_t spoiled = 0;
  for (const auto& entry : fs::directory_iterator(root_ / "downloads" / kNew))
    if (entry.path().string().ends_with(".tar.gz")) {
      // The archive is spoiled after the fetch has accepted and staged it, so the failure has to
      // show up in the install.
      std::ofstream(entry.path(), std::ios::binary | std::ios::trunc) << "not a tarball";
      ++spoiled;
    }
  // Guards the test itself: had no archive been found, the install would meet an intact file and
  // the expectations below would fail for a misleading reason.
  ASSERT_EQ(spoiled, 1u);
  controller_->InstallStagedAtQuit();
  EXPECT_TRUE(Logged("[Update] the update framework aborted: the release archive cannot be read"));
  EXPECT_EQ(Current(), std::string("versions/") + kCurrent);
  EXPECT_FALSE(fs::exists(root_ / "versions" / kNew));
  // A failed unpacking must not leave its working directory behind either.
  EXPECT_FALSE(fs::exists(root_ / "versions" / (std::string(kNew) + ".staging")));
  EXPECT_TRUE(relaunched_.empty());
}

// The app quits while the check or a witness store answers slowly: that request is abandoned
// too (each may take 20 s, and the quit joins the worker).
TEST_F(UpdateLabTest, QuitDuringTheCheckCancelsIt) {
  QuitWhileRequesting(lab_->ServiceBase() + "/api/v1/check");
}

TEST_F(UpdateLabTest, QuitDuringAWitnessFetchCancelsIt) {
  // The check is answered by the lab as usual; the request cut short is the one to the first
  // witness.
  QuitWhileRequesting(lab_->WitnessBases().at(0));
}

TEST_F(UpdateLabTest, HeldRelaunchAtQuitInstallsNothingTwice) {
  lab_->Publish(kNew, ReleaseTarball("new build"));
  // A stream starts showing while the release is unpacked: the relaunch waits for it.
  onLine_ = [this](const std::string& line) {
    // This line is logged after the video has been checked and just before the install runs. The
    // install therefore goes ahead, and the video shows by the time the relaunch is decided.
    if (line.find("installing the staged update — staged") != std::string::npos)
      visible_ = true;
  };
  Check(true); // a person asked: installed at once
  // What is held now is the relaunch, not the install: `current` already names the new version and
  // no staged release is left, so the quit has nothing to do.
  ASSERT_TRUE(controller_->Holding());
  EXPECT_EQ(Current(), "versions/2026-11-02-0001");
  controller_->InstallStagedAtQuit();
  EXPECT_FALSE(Logged("the app is quitting"));
  EXPECT_TRUE(relaunched_.empty());
}

TEST_F(UpdateLabTest, TerminalOperations) {
  EXPECT_EQ(controller_->InstallFromTerminal(), json({{"ok", false}, {"error", "no_update"}}));
  json status;
  controller_->CheckFromTerminal([&](json j) { status = j; });
  Settle();
  EXPECT_EQ(status["ok"], true);
  EXPECT_EQ(status["available"], nullptr);
  EXPECT_EQ(status["lastChecked"], "2026-01-01T00:00:00Z");
  // An answer without token and files cannot be used, and the terminal hears "failed" for that,
  // not the "unreachable" it gets for an HTTP error.
  lab_->CheckAnswer(200, R"({"version":"x"})");
  controller_->CheckFromTerminal([&](json j) { status = j; });
  Settle();
  EXPECT_EQ(status, json({{"ok", false}, {"error", "failed"}}));
  lab_->Publish(kNew, ReleaseTarball("new build"));
  visible_ = true;
  controller_->CheckFromTerminal([&](json j) { status = j; });
  Settle();
  EXPECT_TRUE(Logged("confirmed by 3 witnesses (") && Logged(") — checked at the terminal"));
  EXPECT_EQ(status["available"], json({{"version", kNew}}));
  // `status` was filled when the offer was confirmed, before the download had ended, so the staged
  // state has to be asked for afresh.
  EXPECT_EQ(controller_->TerminalStatus()["staged"], true) << "staged once the download is in";
  EXPECT_EQ(controller_->InstallFromTerminal(), json({{"ok", true}}));
  Settle();
  EXPECT_EQ(lines_.back(),
            "[Update] holding the install (asked at the terminal) — a session is live");
  // Set directly and not through SetVisible, so no change is announced and it is the second
  // request that releases the install.
  visible_ = false;
  EXPECT_EQ(controller_->InstallFromTerminal(), json({{"ok", true}}));
  Settle();
  EXPECT_EQ(Current(), "versions/2026-11-02-0001");
}

TEST_F(UpdateLabTest, LaunchOfANewBuildReportsOnce) {
  // A stored version that differs from kCurrent makes this launch look like the first one after an
  // update.
  settings_.Set("quorvane.update.lastSeenVersion", "2026-09-01-0001");
  controller_->Start();
  // The stored sign-in (the keyring, which may be slow or locked) is read by the worker's
  // requests, never by the launch on the main thread.
  EXPECT_EQ(tokenReads_, 0);
  Settle();
  EXPECT_EQ(tokenReads_, 2) << "one read for the report, one for the check";
  auto reports = lab_->Reports();
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_EQ(json::parse(reports[0]),
            json({{"from_version", "2026-09-01-0001"},
                  {"to_version", kCurrent},
                  {"result", "ok"},
                  {"detail", "Linux client relaunched on the new build"}}));
  EXPECT_TRUE(Logged("[Update] maintenance window 02:00-05:00 local"));
  EXPECT_EQ(lab_->Checks(), 1);
  // Only the timer for the next check is pending here: nothing is held, so no retry was set.
  timers_.RunDue(std::chrono::steady_clock::time_point{} + std::chrono::hours(6));
  Settle();
  EXPECT_EQ(lab_->Checks(), 2) << "every six hours";
}

TEST(UpdatePolicy, WindowChannelAndOsBuild) {
  Platform::ManualExecutor main;
  main.RunPending();
  Platform::MemorySettings settings;
  // Only the policy is read here: the queues and the client are never used.
  Platform::ManualSerialQueue worker, timers;
  Platform::FakeHttpClient http;
  int minute = 0;
  std::vector<std::string> lines;
  UpdateController::Environment env{.main = &main,
                                    .worker = &worker,
                                    .timers = &timers,
                                    .clock = &main.Clock(),
                                    .settings = &settings,
                                    .http = &http,
                                    .accessToken = [] { return WipedString(); },
                                    .videoVisible = [] { return false; },
                                    .watchVideoVisible = [](std::function<void(bool)>) {},
                                    .showMessage = [](const std::string&) {},
                                    .relaunch = [](const std::filesystem::path&) {},
                                    .localMinuteOfDay = [&] { return minute; },
                                    .log = [&](std::string_view l) { lines.emplace_back(l); }};
  UpdateController c(env);

  EXPECT_EQ(UpdateController::MinutesOfDay("7:5"), 7 * 60 + 5);
  // Refused in turn for an hour above 23, a single piece, a minute above 59, letters, three
  // pieces, a sign and no text at all.
  for (const char* bad : {"24:00", "12", "12:60", "ab:cd", "1:2:3", "-1:00", ""})
    EXPECT_FALSE(UpdateController::MinutesOfDay(bad)) << bad;
  settings.Set("UpdateWindowStart", "22:00");
  settings.Set("UpdateWindowEnd", "02:00");
  // This window wraps past midnight. Apart from 23:30 the minutes lie at its edges: 01:59 is the
  // last open one, 02:00 the first closed one and 21:59 the last before it opens.
  for (auto [m, open] : {std::pair{23 * 60 + 30, true},
                         {1 * 60 + 59, true},
                         {2 * 60, false},
                         {21 * 60 + 59, false}}) {
    minute = m;
    EXPECT_EQ(c.UpdateWindowIsOpen(), open) << m;
  }
  // Equal times mean open all day. The minute is still 21:59, which the window before had closed,
  // so the new answer comes from that rule.
  settings.Set("UpdateWindowEnd", "22:00");
  EXPECT_TRUE(c.UpdateWindowIsOpen());
  settings.Set("UpdateWindowEnd", "24:00");
  EXPECT_TRUE(c.UpdateWindowIsOpen());
  EXPECT_EQ(lines.back(),
            "[Update] window '22:00'-'24:00' is unreadable; treating the window as open");
  settings.Set("UpdateWindowEnabled", false);
  EXPECT_EQ(c.UpdateWindowText(), "disabled");

  EXPECT_EQ(c.Channel(), "prod");
  settings.Set("quorvane.ui.updateChannel", "Beta");
  EXPECT_EQ(c.Channel(), "beta");
  // An unknown value in the first key must not hide a good one in the second.
  settings.Set("quorvane.ui.updateChannel", "nightly");
  settings.Set("UpdateChannel", "DEV");
  EXPECT_EQ(c.Channel(), "dev");
  settings.Set("UpdateChannel", "x");
  EXPECT_EQ(c.Channel(), "prod");

  std::string id = c.InstallId();
  EXPECT_EQ(id.size(), 36u);
  // A newly generated id would differ, so equality shows that the first call stored its result.
  EXPECT_EQ(c.InstallId(), id);

  EXPECT_EQ(OsBuildFromText(
                "NAME=\"Debian GNU/Linux\"\nPRETTY_NAME=\"Debian GNU/Linux 12 (bookworm)\"\n"),
            "Debian GNU/Linux 12 (bookworm)");
  // Without PRETTY_NAME the name and the version are joined, and an empty text falls back to
  // "Linux".
  EXPECT_EQ(OsBuildFromText("NAME=Fedora\nVERSION=\"40\"\n"), "Fedora 40");
  EXPECT_EQ(OsBuildFromText(""), "Linux");
  EXPECT_FALSE(OsBuild().empty());
  UpdateServiceConfig builtIn = BuiltInUpdateConfig("2026-10-15-0001");
  EXPECT_EQ(builtIn.serviceBase.rfind("https://", 0), 0u);
  // ConfirmOffer logs "3 witnesses" as fixed text, so a built-in list of another length would make
  // that line untrue.
  EXPECT_EQ(builtIn.witnessBases.size(), 3u);
  EXPECT_EQ(builtIn.releaseKeys, CompiledReleaseKeys());
}

} // namespace
} // namespace UpdateControllerTestLocal
} // namespace Quorvane::Support
