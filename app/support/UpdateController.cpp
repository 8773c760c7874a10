/*
 * Takes an update from check to relaunch: an offer is confirmed by the witnesses, fetched and
 * staged, and its install is then kept as a closure until the rules for video and window let it
 * run. Blocking work goes through OffMain, which runs it on the worker and brings the result back
 * to the main executor, where the fields are changed. The held closure serves twice in one update
 * if a video shows when the install ends: first for the install, then for the relaunch. Endpoint,
 * channel and window are read from the settings at each use.
 */
#include "app/support/UpdateController.h"

#include <openssl/rand.h>

#include <cassert>
#include <ctime>
#include <map>
#include <sstream>

namespace Quorvane::Support {

using nlohmann::json;

namespace {
std::string Lower(std::string s) {
  for (char& c : s)
    c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// Drops fractions of a second and formats in UTC; gmtime_r fills the local tm instead of a static
// one shared between threads.
std::string Iso8601(double seconds) {
  std::time_t t = static_cast<std::time_t>(seconds);
  std::tm tm{};
  gmtime_r(&t, &tm);
  char text[32];
  std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &tm);
  return text;
}
} // namespace

UpdateController::UpdateController(Environment env) : env_(std::move(env)) {}
// Cancelling reaches requests already running on the worker, which share this token. Results that
// still come back are dropped, because alive_ dies with the object and the weak pointers to it no
// longer lock.
UpdateController::~UpdateController() {
  quitting_->Cancel();
}

void UpdateController::Log(const std::string& line) const {
  env_.log(line);
}

void UpdateController::Tell(const std::string& text) const {
  if (tellUser_)
    env_.showMessage(text);
}

// `work` runs on the worker and must not touch the controller, which may be gone by then; `then`
// may, as it is skipped once alive_ has expired. That test needs no lock as long as the controller
// is destroyed on the main thread.
template <typename Work, typename Then> void UpdateController::OffMain(Work work, Then then) {
  std::weak_ptr<int> alive = alive_;
  Platform::MainExecutor* main = env_.main;
  env_.worker->Post([work = std::move(work), then = std::move(then), alive, main]() mutable {
    auto result = work();
    main->Post([then = std::move(then), result = std::move(result), alive]() mutable {
      if (alive.lock())
        then(std::move(result));
    });
  });
}

std::string UpdateController::ServiceBase() const {
  std::optional<std::string> endpoint = env_.settings->GetString("UpdateEndpoint");
  return endpoint && !endpoint->empty() ? *endpoint : env_.service.serviceBase;
}

UpdateService UpdateController::Service() const {
  UpdateServiceConfig config = env_.service;
  config.serviceBase = ServiceBase();
  config.cancellation = quitting_;
  return UpdateService(*env_.http, config, env_.log);
}

// The first key with a known value wins, whatever its case, and an unknown value does not stop the
// search: "nightly" in the first key and "DEV" in the second give "dev".
std::string UpdateController::Channel() const {
  for (const char* key : {"quorvane.ui.updateChannel", "UpdateChannel"})
    if (std::optional<std::string> v = env_.settings->GetString(key)) {
      std::string c = Lower(*v);
      if (c == "dev" || c == "beta" || c == "prod")
        return c;
    }
  return "prod";
}

std::string UpdateController::InstallId() {
  if (std::optional<std::string> id = env_.settings->GetString("quorvane.update.installId");
      id && !id->empty())
    return *id;
  uint8_t b[16];
  RAND_bytes(b, sizeof b);
  // Sets the version and variant bits of a random UUID: 0xAB in byte 6 becomes 0x4B, and 0xFF in
  // byte 8 becomes 0xBF.
  b[6] = static_cast<uint8_t>((b[6] & 0x0f) | 0x40);
  b[8] = static_cast<uint8_t>((b[8] & 0x3f) | 0x80);
  static const char kHex[] = "0123456789abcdef";
  std::string id;
  for (int i = 0; i < 16; ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10)
      id += '-';
    id += kHex[b[i] >> 4];
    id += kHex[b[i] & 15];
  }
  env_.settings->Set("quorvane.update.installId", id);
  return id;
}

// Turns "7:5" into 7 * 60 + 5 = 425. A result lies between 0 and 1439; text that does not fit
// gives nullopt.
std::optional<int> UpdateController::MinutesOfDay(const std::string& text) {
  std::vector<std::string> pieces;
  std::string piece;
  std::istringstream in(text);
  while (std::getline(in, piece, ':'))
    if (!piece.empty())
      pieces.push_back(piece);
  if (pieces.size() != 2)
    return std::nullopt;
  int values[2];
  for (int i = 0; i < 2; ++i) {
    // The length limit keeps stoi from overflowing, and the digit test keeps it from throwing on
    // letters and refuses signs.
    if (pieces[i].size() > 4 || pieces[i].find_first_not_of("0123456789") != std::string::npos)
      return std::nullopt;
    values[i] = std::stoi(pieces[i]);
  }
  if (values[0] > 23 || values[1] > 59)
    return std::nullopt;
  return values[0] * 60 + values[1];
}

std::string UpdateController::UpdateWindowText() const {
  if (env_.settings->GetBool("UpdateWindowEnabled") == false)
    return "disabled";
  return env_.settings->GetString("UpdateWindowStart").value_or("02:00") + "-" +
         env_.settings->GetString("UpdateWindowEnd").value_or("05:00") + " local";
}

// Each early return answers true: a window that is disabled, unreadable or of zero length holds
// nothing back.
bool UpdateController::UpdateWindowIsOpen() {
  if (env_.settings->GetBool("UpdateWindowEnabled") == false)
    return true;
  std::string startText = env_.settings->GetString("UpdateWindowStart").value_or("02:00");
  std::string endText = env_.settings->GetString("UpdateWindowEnd").value_or("05:00");
  std::optional<int> start = MinutesOfDay(startText), end = MinutesOfDay(endText);
  if (!start || !end) {
    Log("[Update] window '" + startText + "'-'" + endText +
        "' is unreadable; treating the window as open");
    return true;
  }
  if (*start == *end)
    return true;
  int now = env_.localMinuteOfDay();
  // The start minute is inside the window and the end minute outside. A start after the end wraps
  // past midnight: with 22:00 to 02:00 (1320 to 120), 1410 passes the first test, 119 the second,
  // and 120 neither.
  return *start < *end ? (*start <= now && now < *end) : (now >= *start || now < *end);
}

void UpdateController::Start() {
  assert(env_.main->IsMainThread());
  if (started_)
    return;
  started_ = true;
  NoteLaunchVersion();
  Log("[Update] maintenance window " + UpdateWindowText());
  PerformCheck(false);
  ScheduleCheck();
}

void UpdateController::NoteLaunchVersion() {
  std::string previous = env_.settings->GetString("quorvane.update.lastSeenVersion").value_or("");
  const std::string& current = env_.service.currentVersion;
  // Stored before the report goes out, so a report that gets lost is not repeated at the next
  // launch.
  env_.settings->Set("quorvane.update.lastSeenVersion", current);
  if (!previous.empty() && previous != current)
    Report(previous, current, "ok", "Linux client relaunched on the new build");
}

// A one-shot timer that arms itself again after each tick. The timer queue only forwards to the
// main executor, so alive is tested on the thread that uses `this`.
void UpdateController::ScheduleCheck() {
  std::weak_ptr<int> alive = alive_;
  Platform::MainExecutor* main = env_.main;
  env_.timers->PostAfter(std::chrono::hours(6), [this, alive, main] {
    main->Post([this, alive] {
      if (!alive.lock())
        return;
      CheckNow(false);
      ScheduleCheck();
    });
  });
}

void UpdateController::CheckNow(bool userInitiated) {
  std::weak_ptr<int> alive = alive_;
  env_.main->Post([this, alive, userInitiated] {
    if (alive.lock())
      PerformCheck(userInitiated);
  });
}

std::function<UpdateCheckOutcome()> UpdateController::CheckWork() {
  CheckRequest request{WipedString(), Channel(), InstallId(), env_.osBuild};
  return [service = Service(), request, token = env_.accessToken]() mutable {
    request.accessToken = token();
    return service.RequestCheck(request);
  };
}

void UpdateController::PerformCheck(bool userInitiated) {
  OffMain(CheckWork(), [this, userInitiated](UpdateCheckOutcome out) {
    // Speaks for this check alone, whereas Tell follows the offer and also covers the download and
    // install that come later.
    auto show = [&](const std::string& text) {
      if (userInitiated)
        env_.showMessage(text);
    };
    switch (out.kind) {
    case UpdateCheckOutcome::available:
      lastChecked_ = env_.clock->WallSeconds();
      userAskedForThisCycle_ = userInitiated;
      tellUser_ = userInitiated;
      Log("[Update] " + out.version + " is available — confirming with the witnesses");
      ConfirmOffer(out, userInitiated, false, nullptr);
      break;
    case UpdateCheckOutcome::none:
      lastChecked_ = env_.clock->WallSeconds();
      show("You are on the latest version (" + env_.service.currentVersion + ").");
      break;
    case UpdateCheckOutcome::failed:
      Log("[Update] check failed: " + out.reason);
      show("Could not check for updates: " + out.reason);
      break;
    case UpdateCheckOutcome::notSignedIn:
      Log("[Update] not signed in — updates are checked as the signed-in user");
      show("Sign in to check for updates.");
      break;
    }
  });
}

// `done` hears whether the offer was accepted, not whether it gets installed, and may be empty. A
// refusal leaves the recorded offer as it was.
void UpdateController::ConfirmOffer(const UpdateCheckOutcome& offer, bool userInitiated,
                                    bool fromTerminal, std::function<void(bool)> done) {
  std::string channel = Channel();
  OffMain(
      [service = Service(), offer, channel]() mutable {
        return service.ConfirmWithWitnesses(offer.version, channel, offer.digest);
      },
      [this, offer, userInitiated, fromTerminal, done](WitnessVerdict verdict) {
        if (!verdict.accepted) {
          Log("[Update] " + offer.version + " REFUSED — " + verdict.reason);
          Report(env_.service.currentVersion, offer.version, "failed",
                 "witness: " + verdict.reason);
          if (userInitiated && !fromTerminal)
            env_.showMessage("Could not verify the update: " + verdict.reason);
          if (done)
            done(false);
          return;
        }
        Log("[Update] " + offer.version + " confirmed by 3 witnesses (" + verdict.digest + ")" +
            (fromTerminal ? " — checked at the terminal" : ""));
        // These three are replaced together because StartFramework fetches with them as one set;
        // the digest is the one the witnesses gave.
        feedToken_ = offer.feedToken;
        offeredVersion_ = offer.version;
        witnessedDigest_ = verdict.digest;
        if (fromTerminal) {
          userAskedForThisCycle_ = false;
          tellUser_ = false;
        }
        StartFramework();
        if (done)
          done(true);
      });
}

void UpdateController::StartFramework() {
  // A person asking for the release already staged and waiting for the window gets it now,
  // not at the window's next look minutes later.
  if (heldInstall_ && userAskedForThisCycle_ &&
      (!stagedForQuit_ || stagedForQuit_->version == offeredVersion_))
    return ReleaseHeldInstall("asked for", false);
  if (frameworkBusy_ || heldInstall_)
    return;
  UpdateInstaller::Options options{env_.http, ServiceBase(), env_.installRoot,
                                   env_.service.component, quitting_};
  std::string why;
  // Asked before the download, so a copy that cannot install does not fetch an archive it has no
  // use for.
  if (!UpdateInstaller(options).CanInstall(&why)) {
    Log("[Update] " + offeredVersion_ + " is confirmed but will not be installed here: " + why);
    Tell(offeredVersion_ + " is available, but this copy cannot install updates: " + why);
    return;
  }
  frameworkBusy_ = true;
  // Copied, because a newer offer may replace the fields while the worker is still downloading.
  std::string version = offeredVersion_, token = feedToken_, digest = witnessedDigest_;
  struct Fetched {
    std::optional<StagedRelease> staged;
    std::string why;
  };
  OffMain(
      [options, version, token, digest] {
        Fetched f;
        f.staged = UpdateInstaller(options).Fetch(version, token, digest, &f.why);
        return f;
      },
      [this, options](Fetched f) {
        frameworkBusy_ = false;
        auto aborted = [this](const std::string& why) {
          Log("[Update] the update framework aborted: " + why);
          if (!offeredVersion_.empty())
            Report(env_.service.currentVersion, offeredVersion_, "failed", why);
          Tell("The update could not be installed: " + why);
        };
        if (!f.staged) {
          aborted(f.why);
          return;
        }
        Log("[Update] " + f.staged->version + " is staged");
        StagedRelease staged = *f.staged;
        stagedForQuit_ = staged;
        HoldInstall(
            [this, options, staged, aborted] {
              // From here the worker has the release; clearing this first keeps
              // InstallStagedAtQuit from installing it a second time.
              stagedForQuit_.reset();
              OffMain(
                  [options, staged] {
                    // An empty string means success here, so a failure without a reason must be
                    // given a text or it would pass for one.
                    std::string why;
                    return UpdateInstaller(options).Install(staged, &why) ? std::string()
                           : why.empty()                                  ? "install failed"
                                                                          : why;
                  },
                  [this, options, aborted](std::string why) {
                    if (!why.empty()) {
                      aborted(why);
                      return;
                    }
                    std::filesystem::path path = UpdateInstaller(options).RelaunchPath();
                    // The new build is in place by now. If a video shows, the restart takes the
                    // held slot and waits under the same rules as an install, the window included.
                    auto relaunch = [this, path] { env_.relaunch(path); };
                    if (env_.videoVisible())
                      HoldInstall(relaunch, "relaunch");
                    else
                      relaunch();
                  });
            },
            "staged");
      });
}

void UpdateController::Report(const std::string& from, const std::string& to,
                              const std::string& result, const std::string& detail) {
  OffMain(
      [service = Service(), readToken = env_.accessToken, from, to, result, detail]() mutable {
        // Nobody signed in: nothing is reported.
        if (WipedString token = readToken(); !token.empty())
          service.SendReport(token.View(), from, to, result, detail);
        // OffMain stores the result of `work` in a variable, so even work with nothing to say must
        // return a value.
        return 0;
      },
      [](int) {});
}

// Sets up what can end the hold, a session ending or a retry tick, and then tries at once: with
// nothing in the way, the closure runs before this returns.
void UpdateController::HoldInstall(std::function<void()> install, const std::string& reason) {
  heldInstall_ = std::move(install);
  if (!sessionWatch_) {
    sessionWatch_ = true;
    std::weak_ptr<int> alive = alive_;
    // The subscription hands over the current value first (at once, on the main thread): that
    // is no change, and must not release the install under a reason that did not happen.
    auto last = std::make_shared<std::optional<bool>>(env_.videoVisible());
    env_.watchVideoVisible([this, alive, last](bool visible) {
      if (!alive.lock() || *last == visible)
        return;
      *last = visible;
      if (!visible)
        ReleaseHeldInstall("the session ended", false);
    });
  }
  if (retryGeneration_ == 0) {
    retryGeneration_ = ++nextRetry_;
    ScheduleRetry(retryGeneration_);
  }
  ReleaseHeldInstall(reason, false);
}

// A posted timer is not withdrawn here, so a stale one is known by its generation: once chain 1
// has released its install and chain 2 has begun, a late tick carrying 1 does nothing.
void UpdateController::ScheduleRetry(uint64_t generation) {
  std::weak_ptr<int> alive = alive_;
  Platform::MainExecutor* main = env_.main;
  env_.timers->PostAfter(std::chrono::seconds(300), [this, alive, main, generation] {
    main->Post([this, alive, generation] {
      if (!alive.lock() || generation != retryGeneration_)
        return;
      ReleaseHeldInstall("the window opened", false);
      // The call above may have released the install and set the generation to 0; this chain must
      // then end rather than arm itself again.
      if (generation == retryGeneration_)
        ScheduleRetry(generation);
    });
  });
}

// `force` and a person's request skip only the window; a visible video holds the install in either
// case.
void UpdateController::ReleaseHeldInstall(const std::string& reason, bool force) {
  if (!heldInstall_)
    return;
  if (env_.videoVisible()) {
    Log("[Update] holding the install (" + reason + ") — a session is live");
    return;
  }
  if (force || userAskedForThisCycle_ || UpdateWindowIsOpen()) {
    // Taken out of the field before it runs, so that a hold set up during the call is not wiped
    // afterwards. The explicit null is needed because a moved-from std::function is left in an
    // unspecified state.
    std::function<void()> install = std::move(heldInstall_);
    heldInstall_ = nullptr;
    retryGeneration_ = 0;
    Log("[Update] installing the staged update — " + reason);
    install();
    return;
  }
  Log("[Update] holding the install (" + reason + ") — outside " + UpdateWindowText());
}

// Both must be set, since a held closure alone may be just a relaunch whose install is already
// done. Neither window nor video is asked about here.
void UpdateController::InstallStagedAtQuit() {
  if (!stagedForQuit_ || !heldInstall_)
    return;
  StagedRelease staged = std::move(*stagedForQuit_);
  stagedForQuit_.reset();
  heldInstall_ = nullptr;
  retryGeneration_ = 0;
  Log("[Update] installing the staged update — the app is quitting");
  UpdateInstaller::Options options{env_.http, ServiceBase(), env_.installRoot,
                                   env_.service.component};
  std::string why;
  if (UpdateInstaller(options).Install(staged, &why))
    Log("[Update] " + staged.version + " is installed and runs from the next start");
  else
    Log("[Update] the update framework aborted: " + (why.empty() ? "install failed" : why));
}

json UpdateController::TerminalStatus() const {
  return {
      {"ok", true},
      {"version", env_.service.currentVersion},
      {"available", offeredVersion_.empty() ? json(nullptr) : json{{"version", offeredVersion_}}},
      {"staged", heldInstall_ != nullptr && !offeredVersion_.empty()},
      {"lastChecked", lastChecked_ ? json(Iso8601(*lastChecked_)) : json(nullptr)}};
}

void UpdateController::CheckFromTerminal(std::function<void(json)> done) {
  OffMain(CheckWork(), [this, done](UpdateCheckOutcome out) {
    switch (out.kind) {
    case UpdateCheckOutcome::failed:
      Log("[Update] terminal check failed: " + out.reason);
      // The wording of the reason picks the code: "malformed manifest" gives "failed", while "HTTP
      // 500" gives "unreachable".
      done(
          {{"ok", false},
           {"error", out.reason.find("manifest") != std::string::npos ? "failed" : "unreachable"}});
      return;
    case UpdateCheckOutcome::notSignedIn:
      done({{"ok", false}, {"error", "not_signed_in"}});
      return;
    case UpdateCheckOutcome::none:
      lastChecked_ = env_.clock->WallSeconds();
      // The version is kept while something is held, because TerminalStatus reports `staged` only
      // together with an offered version.
      if (!heldInstall_)
        offeredVersion_.clear();
      done(TerminalStatus());
      return;
    case UpdateCheckOutcome::available:
      lastChecked_ = env_.clock->WallSeconds();
      ConfirmOffer(out, false, true, [this, done](bool accepted) {
        done(accepted ? TerminalStatus() : json{{"ok", false}, {"error", "failed"}});
      });
      return;
    }
  });
}

// "ok" says that the request was taken, not that the release is installed: a visible video can
// still hold it, and a fetch can still fail.
json UpdateController::InstallFromTerminal() {
  if (heldInstall_) {
    ReleaseHeldInstall("asked at the terminal", true);
    return {{"ok", true}};
  }
  if (!offeredVersion_.empty() && !feedToken_.empty()) {
    userAskedForThisCycle_ = true;
    tellUser_ = false;
    StartFramework();
    return {{"ok", true}};
  }
  return {{"ok", false}, {"error", "no_update"}};
}

} // namespace Quorvane::Support
