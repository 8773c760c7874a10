/*
 * Admits a caller by the first rule that fits, tried in the order root, kiosk account,
 * administrators' group, active seat; when none fits, the text for the log is returned. A rule
 * that is not set is skipped. SystemCallerRules looks the group up once, when the rules are built,
 * while the kiosk uid and the seat are asked for at each check that gets that far.
 */
#include "kioskhelper/KioskCallers.h"

#include "kioskhelper/KioskLog.h"

#include <systemd/sd-login.h>

#include <algorithm>
#include <cstdlib>
#include <grp.h>

namespace Quorvane::Kiosk {

std::optional<std::string> KioskCallerRefusal(const KioskCaller& caller,
                                              const KioskCallerRules& rules) {
  if (caller.uid == 0)
    return std::nullopt;
  if (rules.kioskUid) {
    if (auto kiosk = rules.kioskUid(); kiosk && *kiosk == caller.uid)
      return std::nullopt;
  }
  if (rules.adminGroup && std::find(caller.groups.begin(), caller.groups.end(),
                                    *rules.adminGroup) != caller.groups.end())
    return std::nullopt;
  const std::string prefix = "logind:";
  if (rules.activeOnSeat && caller.session.rfind(prefix, 0) == 0 &&
      rules.activeOnSeat(caller.session.substr(prefix.size()), caller.uid))
    return std::nullopt;
  return Format("uid %u is not the kiosk account, not in group %s and not active on a seat",
                unsigned(caller.uid), kKioskAdminGroup);
}

KioskCallerRules SystemCallerRules(std::function<std::optional<uid_t>()> kioskUid) {
  KioskCallerRules rules;
  rules.kioskUid = std::move(kioskUid);
  group entry{};
  group* found = nullptr;
  std::vector<char> buffer(16384);
  if (getgrnam_r(kKioskAdminGroup, &entry, buffer.data(), buffer.size(), &found) == 0 && found)
    rules.adminGroup = found->gr_gid;
  rules.activeOnSeat = [](const std::string& session, uid_t uid) {
    uid_t owner = 0;
    char* seat = nullptr;
    // The session must belong to this uid, or a caller could pass on somebody else's active
    // session.
    if (sd_session_get_uid(session.c_str(), &owner) < 0 || owner != uid)
      return false;
    bool onSeat = sd_session_get_seat(session.c_str(), &seat) >= 0 && seat && *seat;
    // The library allocates the seat name for the caller to free; without a seat this frees a null
    // pointer, which does nothing.
    free(seat);
    return onSeat && sd_session_is_active(session.c_str()) > 0 &&
           sd_session_is_remote(session.c_str()) <= 0;
  };
  return rules;
}

} // namespace Quorvane::Kiosk
