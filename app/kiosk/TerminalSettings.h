#pragma once
// The "terminal.<op>" operations of a kiosk terminal: the kiosk gate, the unlock the helper grants
// for the maintenance password (kept for at most 600 s), the table of gated operations, and the
// operations that go to the helper with the unlock token. Operations whose work lives in other
// parts of the app (displays, Wi-Fi, sound, keyboard, Bluetooth, diagnostics, app updates, the
// adapter and proxy reads, the clock facts) are handlers those parts register by name.
//
// Threads: main thread only; helper requests answer through the HelperChannel on the main thread.

#include "app/kiosk/KioskHelperClient.h"
#include "app/shell/Bridge.h"
#include "platform/core/Clock.h"
#include "platform/core/Required.h"

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>

namespace Quorvane::Kiosk {

class TerminalSettings : public std::enable_shared_from_this<TerminalSettings> {
public:
  using Reply = std::function<void(Json)>;
  using OptionalReply = std::function<void(std::optional<Json>)>;
  // A gated operation served elsewhere: gets the call's arguments.
  using Operation = std::function<void(const Json& args, Reply reply)>;

  struct Environment {
    Platform::Required<Platform::Clock*> clock; // its monotonic clock times the unlock
    Platform::Required<HelperChannel*> helper;
    // The kiosk gate: the app runs as the kiosk account in the kiosk session.
    Platform::RequiredFn<bool()> kioskGate;
    Platform::Required<LogFn> log;
    // Answers whether the zone is one of the system's time-zone identifiers (exact case), on the
    // main thread: the list is a file to read, so the check runs away from it.
    Platform::RequiredFn<void(const std::string& zone, std::function<void(bool)> known)> knownZone;
    // The clock facts of the "time" reply, given the helper's lastSync (or null), answered on
    // the main thread (the facts are gathered away from it).
    Platform::RequiredFn<void(const Json& lastSync, std::function<void(Json)> answer)> clockState;
  };

  // The 37 gated operation names, in table order.
  static const std::vector<std::string>& Operations();

  explicit TerminalSettings(Environment env);

  // Registers the operation of another part; unregistered gated names answer "unsupported".
  void Serve(const std::string& op, Operation operation) { served_[op] = std::move(operation); }
  // The program's kiosk gate, once it follows the helper's status (the launch decides until then).
  void SetKioskGate(std::function<bool()> gate) { env_.kioskGate = std::move(gate); }
  // Whether a gated operation has its work: done here, or registered by the part that does it.
  bool Serves(const std::string& op) const;

  // Answers none for a name it does not know (the bridge's unknown method).
  void Handle(const std::string& op, const Json& args, OptionalReply reply);
  void Unlock(const std::string& password, Reply reply);
  void Lock();
  int64_t UnlockSecondsLeft();
  std::optional<std::string> CurrentUnlockToken();

  static Json FlattenPower(Json reply);

private:
  void RunGated(const std::string& op, const Json& args, const std::string& token, Reply reply);
  void HelperRequest(Json payload, const std::string& token, const std::string& what, Reply reply);
  void SignOutForMaintenance(const std::string& token, Reply reply);
  void SetNetwork(const Json& options, const std::string& token, Reply reply);
  void Time(const std::string& token, Reply reply);
  // Locks when the helper no longer accepts `token` and it is still the one held.
  void DropToken(const std::string& token);
  void Log(const std::string& line, std::optional<CSLevel> level = std::nullopt);
  std::chrono::steady_clock::time_point Now();

  Environment env_;
  std::map<std::string, Operation> served_;
  std::optional<std::string> unlockToken_;
  std::optional<std::chrono::steady_clock::time_point> unlockExpiry_;
};

// Routes "terminal.<op>" of the bridge to `settings`.
void RegisterTerminalMethods(Shell::MethodRegistry& registry,
                             std::shared_ptr<TerminalSettings> settings);

// Whether `zone` is a zone or link named in tzdata.zi (the whole zone list in one file).
bool ZoneKnownInTzdata(const std::string& zone,
                       const std::string& tzdataPath = "/usr/share/zoneinfo/tzdata.zi");

} // namespace Quorvane::Kiosk
