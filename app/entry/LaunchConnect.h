#pragma once
// Connect from the command line: once the shell exists (the window is up), the same
// "session.connect" request the page would send, and optionally a quit a fixed time after the
// shell was found, with or without a connect. The shell comes after launch, so it is looked for
// every 0.25 s (after a first 0.5 s) for about 20 s. A connect needs someone signed in: when
// nobody is yet, it waits (looking every 0.25 s, for as long as it takes) until the person has
// signed in on the pages, then runs.
//
// Threads: main thread only; polls and the quit are executor timers.

#include "app/entry/CommandLine.h"
#include "app/shell/Bridge.h"
#include "platform/core/MainExecutor.h"
#include "platform/core/Required.h"

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace Quorvane::Entry {

class LaunchConnect {
public:
  struct Environment {
    Platform::MainExecutor& main;
    // The shell once it exists; null before.
    Platform::RequiredFn<Shell::BridgeHandler*()> shell;
    // Whether someone is signed in now.
    Platform::RequiredFn<bool()> signedIn;
    Platform::RequiredFn<void(std::string_view)> log;
    // Asks the application to quit; the one quit path decides.
    Platform::RequiredFn<void()> requestQuit;
    // The outcome of the connect request, once answered (the run report).
    Platform::RequiredFn<void(const Shell::BridgeResult&)> connectAnswered;
  };
  explicit LaunchConnect(Environment env);

  // Reads the options; with a target or a quit delay, logs and schedules the first poll. Once per
  // run.
  void Start(const LaunchOptions& options);
  // windowUp: the shell was found and only the quit delay runs (no target).
  enum class Phase { idle, waiting, waitingForSignIn, connecting, windowUp, gaveUp };
  Phase GetPhase() const { return phase_; }

  static constexpr double kFirstWait = 0.5, kPollInterval = 0.25, kGiveUpAfter = 20;
  // About a year.
  static constexpr double kLongestQuitDelay = 365.0 * 24 * 3600;

private:
  void Poll();
  // Connects once someone is signed in.
  void PollSignIn();
  void Connect(Shell::BridgeHandler& shell);

  Environment env_;
  Phase phase_ = Phase::idle;
  std::optional<std::string> target_;
  double quitAfter_ = 0;
  double waited_ = 0;
  Platform::TimerHandle poll_, quit_;
  std::shared_ptr<int> alive_ = std::make_shared<int>(0);
};

} // namespace Quorvane::Entry
