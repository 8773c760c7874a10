#pragma once
// Keeps the app current without letting an unconfirmed release in: checks on a schedule or on
// request, has each offer confirmed by the witnesses and the release signature, then lets the
// update framework (UpdateInstaller) fetch and stage it, and decides when it may be installed:
// never while a stream's video is visible, otherwise inside the maintenance window unless a person
// asked. An app that does not run from a writable per-user root checks, confirms and reports but
// never installs. A person who asked for the update is told when it cannot end installed (that
// copy cannot install, a download failed its check): a failure is never silence.
//
// Threads: the controller's state belongs to the main executor; every public member is called
// there and every callback of the environment is called there but `accessToken`, which runs on
// the worker queue (reading the stored sign-in can wait on a slow or locked keyring). Network and
// disk work runs on the worker queue; the 6 h and 5 min timers run on the timer queue.

#include "app/support/UpdateCheck.h"
#include "app/support/UpdateInstaller.h"
#include "platform/core/Clock.h"
#include "platform/core/MainExecutor.h"
#include "platform/core/Required.h"
#include "platform/core/SerialQueue.h"
#include "platform/settings/Settings.h"

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace Quorvane::Support {

class UpdateController {
public:
  struct Environment {
    // Every neighbour and hook is required: without one an update would install under a live
    // session, or be staged and never run, with nothing said. service, installRoot and osBuild
    // are facts (service's base defaults to the built-in one).
    Platform::Required<Platform::MainExecutor*> main;
    Platform::Required<Platform::SerialQueue*> worker;
    Platform::Required<Platform::SerialQueue*> timers;
    Platform::Required<Platform::Clock*> clock;
    Platform::Required<Platform::Settings*> settings;
    Platform::Required<Platform::HttpClient*> http;
    UpdateServiceConfig service;       // witnesses, keys, component, version; base: built-in
    std::filesystem::path installRoot; // the per-user install root
    std::string osBuild;               // PRETTY_NAME of /etc/os-release
    // On the worker queue, for each check and report; empty: nobody signed in.
    Platform::RequiredFn<WipedString()> accessToken;
    Platform::RequiredFn<bool()> videoVisible; // whether the stream's video shows now
    // Subscribes to changes of the stream's visibility (delivered on the main executor).
    Platform::RequiredFn<void(std::function<void(bool)>)> watchVideoVisible;
    Platform::RequiredFn<void(const std::string&)> showMessage; // a modal alert with one OK button
    Platform::RequiredFn<void(const std::filesystem::path&)> relaunch;
    Platform::RequiredFn<int()> localMinuteOfDay; // hour * 60 + minute, local time
    Platform::RequiredFn<void(std::string_view)> log;
  };

  explicit UpdateController(Environment env);
  ~UpdateController();

  void Start();
  void CheckNow(bool userInitiated);

  std::string ServiceBase() const;
  std::string Channel() const;
  std::string InstallId();
  bool UpdateWindowIsOpen();
  std::string UpdateWindowText() const;
  static std::optional<int> MinutesOfDay(const std::string& text);

  nlohmann::json TerminalStatus() const;
  void CheckFromTerminal(std::function<void(nlohmann::json)> done);
  nlohmann::json InstallFromTerminal();

  // The framework's questions, answered as the controller's policy says.
  void HoldInstall(std::function<void()> install, const std::string& reason);
  void ReleaseHeldInstall(const std::string& reason, bool force);
  // At quit: a release staged and still held is installed now, on the caller's thread (the main
  // loop is ending, so nothing can wait for the worker), and is not relaunched: the next start
  // runs it. Nothing when no staged release waits.
  void InstallStagedAtQuit();

  const std::string& OfferedVersion() const { return offeredVersion_; }
  bool Holding() const { return static_cast<bool>(heldInstall_); }

private:
  UpdateService Service() const;
  void NoteLaunchVersion();
  // The check's request for the worker: what the main thread knows now, and the token read
  // there.
  std::function<UpdateCheckOutcome()> CheckWork();
  void PerformCheck(bool userInitiated);
  void ConfirmOffer(const UpdateCheckOutcome& offer, bool userInitiated, bool fromTerminal,
                    std::function<void(bool)> done);
  void StartFramework();
  void Report(const std::string& from, const std::string& to, const std::string& result,
              const std::string& detail);
  void ScheduleCheck();
  void ScheduleRetry(uint64_t generation);
  void Log(const std::string& line) const;
  // A message for the person who asked for the current offer; nothing for a scheduled check.
  void Tell(const std::string& text) const;
  template <typename Work, typename Then> void OffMain(Work work, Then then);

  Environment env_;
  std::shared_ptr<int> alive_ = std::make_shared<int>(0);
  std::string feedToken_, offeredVersion_, witnessedDigest_;
  std::function<void()> heldInstall_;
  // Cancelled when the controller goes (the app quits): a download in flight on the worker
  // stops, so the quit does not wait up to half an hour for the worker's join.
  std::shared_ptr<Platform::HttpCancellation> quitting_ =
      std::make_shared<Platform::HttpCancellation>();
  std::optional<StagedRelease> stagedForQuit_; // held and not yet being installed
  bool sessionWatch_ = false;
  uint64_t retryGeneration_ = 0; // 0: no retry timer
  uint64_t nextRetry_ = 0;
  bool userAskedForThisCycle_ = false;
  // The current offer came from a check a person asked for in the product window (the menu or
  // the About page): what becomes of it is told in a message, a failure included. The terminal's
  // check and install answer on their page instead.
  bool tellUser_ = false;
  std::optional<double> lastChecked_;
  bool started_ = false;
  bool frameworkBusy_ = false;
};

} // namespace Quorvane::Support
