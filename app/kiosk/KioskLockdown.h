#pragma once
// Whether the app runs as the kiosk account and as the kiosk shell, and the process-wide lockdown
// gate. The option sets go to the window system through PresentationOptions; in the kiosk X
// session the real one grabs the keys that would lead out of the app while the locked set holds.
//
// Threads: IsEnabled and Refuses from any thread; SetEnabled on the main thread.

#include "app/kiosk/KioskHelperClient.h"
#include "platform/core/Mutex.h"

#include <optional>
#include <string>
#include <vector>

namespace Quorvane::Kiosk {

inline constexpr const char* kKioskUserName = "QuorvaneKiosk";
inline constexpr const char* kKioskShellArgument = "--kiosk-shell";

// The five option sets the kiosk code ever applies.
enum PresentationSet : int {
  kPresentationNone = 0,
  kPresentationRevealed = 1,    // menu strip shown, lockdown off
  kPresentationHidden = 10,     // full screen, lockdown off
  kPresentationMinimised = 501, // stream windows minimised while locked
  kPresentationLocked = 506,
};

class PresentationOptions {
public:
  virtual ~PresentationOptions() = default;
  virtual void Apply(int options) = 0;
};

// Exact, case-sensitive comparison with the kiosk account's name.
bool IsKioskUserName(const std::string& userName);
// True when one argument after the program name is exactly "--kiosk-shell".
bool HasKioskShellArgument(const std::vector<std::string>& arguments);
// The current user's short name (getpwuid of the real uid), empty when unknown.
std::string CurrentUserName();

// Whether the kiosk session is on: the helper's word when a status was read, else the launch.
bool KioskSessionOn(const std::optional<KioskHelperStatus>& status, bool kioskShell);
// Lockdown on exactly for the kiosk user in the kiosk session.
bool LockdownWanted(bool kioskUser, const std::optional<KioskHelperStatus>& status,
                    bool kioskShell);

class KioskLockdown {
public:
  KioskLockdown(PresentationOptions& presentation, LogFn log)
      : presentation_(presentation), log_(std::move(log)) {}
  bool IsEnabled() const;
  void SetEnabled(bool on);
  // True when the caller must not perform the action; logs each refusal.
  bool Refuses(const std::string& action) const;

private:
  PresentationOptions& presentation_;
  LogFn log_;
  mutable Platform::Mutex mutex_; // covers one read or write; never held while logging
  bool enabled_ QV_GUARDED_BY(mutex_) = false;
};

} // namespace Quorvane::Kiosk
