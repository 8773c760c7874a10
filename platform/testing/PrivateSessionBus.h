#pragma once
// A private D-Bus session bus for a test program, optionally with an unlocked gnome-keyring
// (secrets only) in a temporary HOME, so tests meet the real Secret Service without touching the
// user's. Every process is started and stopped by its pid; nothing is looked up by name.
//
// One per test program: GLib caches the session-bus connection for the life of a process, so a
// program that stops its bus cannot use another one. Start it in a suite's SetUpTestSuite (or a
// GoogleTest Environment) and keep it until the program ends. A test that needs a bus without a
// Secret Service is a program of its own.
//
// Threads: not thread-safe; Start and Stop on the thread that owns the object.

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace Quorvane::Platform::Testing {

class PrivateSessionBus {
public:
  struct Options {
    bool keyring = false; // start gnome-keyring-daemon (secrets component), unlocked
    // Export DBUS_SESSION_BUS_ADDRESS for this process while the bus runs (the old value comes
    // back on Stop). Off: callers pass Address() on their own.
    bool exportAddress = true;
  };

  PrivateSessionBus() = default;
  ~PrivateSessionBus();
  PrivateSessionBus(const PrivateSessionBus&) = delete;
  PrivateSessionBus& operator=(const PrivateSessionBus&) = delete;

  bool Start(const Options& options, std::string* error);
  void Stop(); // terminates what it started (keyring first), waits for each pid; idempotent

  const std::string& Address() const { return address_; }
  const std::filesystem::path& Home() const { return home_; } // the temporary HOME
  pid_t BusPid() const { return busPid_; }
  pid_t KeyringPid() const { return keyringPid_; }

  // Starts another process on this bus (a mock service, say), with the bus address and the
  // temporary HOME in its environment; Stop ends it. Returns its pid, or -1 with error set.
  pid_t Spawn(const std::vector<std::string>& argv, std::string* error);

  // Polls until `name` has an owner on this bus.
  bool WaitForName(const std::string& name, std::chrono::milliseconds limit) const;

private:
  bool StartKeyring(std::string* error);
  std::vector<std::string> ChildEnvironment() const;

  std::filesystem::path dir_, home_;
  std::string address_;
  pid_t busPid_ = -1, keyringPid_ = -1;
  std::vector<pid_t> spawned_;
  bool exported_ = false;
  std::optional<std::string> previousAddress_;
};

} // namespace Quorvane::Platform::Testing
