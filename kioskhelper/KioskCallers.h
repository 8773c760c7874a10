#pragma once
// Who may talk to the root helper, decided by who the caller is (kernel credentials), not by what
// it runs: root; the kiosk account this helper created; a member of the group the install creates
// for terminal administrators; or someone whose own login session is the active one on a seat
// (standing at the terminal, as a polkit "allow_active" rule would grant). The executable check
// stays as a second line for everyone but root: any local account can start the application and
// load its own code into it, so the executable alone proves nothing about the caller.
//
// Threads: any; the hooks must be safe to call from the accept loop.

#include <sys/types.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace Quorvane::Kiosk {

inline constexpr char kKioskAdminGroup[] = "quorvane-kiosk";

struct KioskCaller {
  uid_t uid = 0;
  std::vector<gid_t> groups; // primary and supplementary, from the kernel
  std::string session;       // "logind:<id>", "audit:<id>" or empty
};

struct KioskCallerRules {
  // The gid of the administrators' group; none when the install did not create it.
  std::optional<gid_t> adminGroup;
  // The uid of the kiosk account while it is the helper's own.
  std::function<std::optional<uid_t>()> kioskUid;
  // Whether a logind session (its id) belongs to `uid` and is the active one on a seat.
  std::function<bool(const std::string& session, uid_t uid)> activeOnSeat;
};

// Nothing when the caller may use the helper, else why not (for the log).
std::optional<std::string> KioskCallerRefusal(const KioskCaller& caller,
                                              const KioskCallerRules& rules);

// The rules of a running system: the group from the group database, the seat from logind.
KioskCallerRules SystemCallerRules(std::function<std::optional<uid_t>()> kioskUid);

} // namespace Quorvane::Kiosk
