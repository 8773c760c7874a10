#pragma once
// What the kiosk shell asks of logind: restarting or shutting the terminal down (the app's power
// request; logind checks the caller's rights as it does for any session), and the session's idle
// hint, which the shell keeps from the X idle time so the helper's sleep setting (logind's idle
// action) can act on a terminal nobody touches.
//
// Threads: main thread; the D-Bus calls block for at most 10 s.

#include "app/kiosk/KioskHelperClient.h"
#include "platform/core/MainExecutor.h"
#include "platform/core/Required.h"
#include "platform/dbus/BusSource.h"

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace Quorvane::Kiosk {

// Nothing when logind took the request, else its error text. `bus` is reached on each call (the
// system bus's source in the program).
std::optional<std::string> RequestLogindPower(bool restart, const Platform::BusSource& bus);

// Sets IdleHint on the caller's own session (found by our pid); false when logind refused or the
// bus is not reachable.
bool SetLogindIdleHint(bool idle, const Platform::BusSource& bus);

// Polls the idle time and tells logind when the terminal becomes idle or is used again. Logind
// is told away from the main thread (`setHint` answers there); one request at a time.
class KioskIdleHint {
public:
  struct Environment {
    Platform::Required<Platform::MainExecutor*> main;
    // How long the user has been idle; none when the display cannot tell.
    Platform::RequiredFn<std::optional<std::chrono::milliseconds>()> idleTime;
    // Tells logind; `accepted` on the main thread.
    Platform::RequiredFn<void(bool idle, std::function<void(bool accepted)> answered)> setHint;
    Platform::Required<LogFn> log;
  };
  static constexpr std::chrono::milliseconds kPoll{5000};
  // Idle for this long counts as idle; logind counts its idle action from the change.
  static constexpr std::chrono::milliseconds kIdleAfter{60000};

  explicit KioskIdleHint(Environment env);
  void Start();
  void Poll();
  std::optional<bool> Hint() const { return hint_; }

private:
  Environment env_;
  std::optional<bool> hint_; // what logind last accepted
  bool warned_ = false;
  bool asking_ = false; // a request is on its way
  std::shared_ptr<int> alive_ = std::make_shared<int>(0);
  Platform::TimerHandle timer_;
};

} // namespace Quorvane::Kiosk
