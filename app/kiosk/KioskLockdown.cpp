/*
 * Decides whether this process should be locked down and keeps the flag that says it is. User
 * name, launch argument and helper status meet in LockdownWanted; a caller has to pass its answer
 * to SetEnabled, and Refuses then gates single actions by that flag.
 */
#include "app/kiosk/KioskLockdown.h"

#include <pwd.h>
#include <unistd.h>

namespace Quorvane::Kiosk {

bool IsKioskUserName(const std::string& userName) {
  return userName == kKioskUserName;
}

bool HasKioskShellArgument(const std::vector<std::string>& arguments) {
  for (size_t i = 1; i < arguments.size(); ++i)
    if (arguments[i] == kKioskShellArgument)
      return true;
  return false;
}

std::string CurrentUserName() {
  passwd entry{};
  passwd* found = nullptr;
  std::vector<char> buffer(16384);
  // An id without an entry gives 0 with a null result, so both are checked; either way the name is
  // empty.
  if (getpwuid_r(getuid(), &entry, buffer.data(), buffer.size(), &found) != 0 || !found)
    return {};
  return found->pw_name;
}

bool KioskSessionOn(const std::optional<KioskHelperStatus>& status, bool kioskShell) {
  return status ? status->kioskSession : kioskShell;
}

bool LockdownWanted(bool kioskUser, const std::optional<KioskHelperStatus>& status,
                    bool kioskShell) {
  return kioskUser && KioskSessionOn(status, kioskShell);
}

bool KioskLockdown::IsEnabled() const {
  Platform::MutexLock lock(mutex_);
  return enabled_;
}

void KioskLockdown::SetEnabled(bool on) {
  bool old;
  {
    // Reading the old value and writing the new one share one lock, so a repeated call neither
    // logs nor applies anything.
    Platform::MutexLock lock(mutex_);
    old = enabled_;
    enabled_ = on;
  }
  if (old == on)
    return;
  if (log_)
    log_(std::string("[Kiosk] lockdown ") + (on ? "on" : "off"), std::nullopt);
  // Switching off leaves the options to whoever leaves full screen or restores the window next.
  if (on)
    presentation_.Apply(kPresentationLocked);
}

bool KioskLockdown::Refuses(const std::string& action) const {
  if (!IsEnabled())
    return false;
  if (log_)
    log_("[Kiosk] refused in kiosk: " + action, CSLevel::warning);
  return true;
}

} // namespace Quorvane::Kiosk
