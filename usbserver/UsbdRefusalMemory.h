#pragma once
// Which accounts the daemon refused a moment ago, and why. Whether a caller sits at a seat is
// asked of logind over the system bus (a round trip, up to a second on a slow bus), and a
// refused account may reconnect as fast as it likes: for a short while after a refusal the
// account is refused again from here, without asking. Admissions are never remembered, so
// someone who left the seat is not let in on an old answer; someone who just sat down waits at
// most the memory's time after a refusal.
//
// Threads: one owner (the daemon's poll loop). Time comes from the clock it is given.

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <functional>
#include <map>
#include <optional>
#include <string>

namespace Quorvane::Usb {

inline constexpr std::chrono::milliseconds kUsbdRefusalMemory{2000};
// Accounts remembered at once; beyond it the oldest refusal is forgotten (and asked again).
inline constexpr size_t kUsbdRefusalsRemembered = 256;

class UsbdRefusalMemory {
public:
  using Clock = std::chrono::steady_clock;
  UsbdRefusalMemory(std::function<Clock::time_point()> now, Clock::duration keep,
                    size_t capacity = kUsbdRefusalsRemembered);

  // The reason the account was refused within the memory's time; nothing otherwise.
  std::optional<std::string> Recall(uid_t uid);
  void Remember(uid_t uid, std::string reason);
  size_t Size() const { return refused_.size(); }

private:
  struct Refusal {
    Clock::time_point at;
    std::string reason;
  };
  void ForgetExpired(Clock::time_point now);

  std::function<Clock::time_point()> now_;
  Clock::duration keep_;
  size_t capacity_;
  std::map<uid_t, Refusal> refused_;
};

} // namespace Quorvane::Usb
