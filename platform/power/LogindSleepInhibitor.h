#pragma once
// The idle-suspend block of logind: Inhibit("idle", "Quorvane", "Streaming", "block") on
// org.freedesktop.login1, holding the descriptor it returns exactly while acquired. Only idle
// suspend is kept away; display blanking and a suspend the user asks for are not.
//
// Threads: main thread only; Acquire makes one blocking D-Bus call (logind answers at once).

#include "platform/power/SleepInhibitor.h"

#include <functional>
#include <string>
#include <string_view>

typedef struct _GDBusConnection GDBusConnection;

namespace Quorvane::Platform {

class LogindSleepInhibitor final : public SleepInhibitor {
public:
  // bus: the connection to ask on; none: the system bus. log: one line per failure.
  explicit LogindSleepInhibitor(GDBusConnection* bus = nullptr,
                                std::function<void(std::string_view)> log = {});
  ~LogindSleepInhibitor() override;
  LogindSleepInhibitor(const LogindSleepInhibitor&) = delete;
  LogindSleepInhibitor& operator=(const LogindSleepInhibitor&) = delete;

  void Acquire() override;
  void Release() override;
  bool Held() const override { return fd_ >= 0; }

private:
  GDBusConnection* bus_ = nullptr; // owned reference
  std::function<void(std::string_view)> log_;
  int fd_ = -1;
  bool unavailableLogged_ = false;
};

} // namespace Quorvane::Platform
