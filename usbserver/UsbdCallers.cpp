/*
 * Decides whether a user may use the daemon, on three grounds tried in turn: uid 0, membership of
 * the USB group, and an active local session at a seat. The first that holds admits the caller, so
 * logind is asked over the bus only when the two cheaper ones fail. The group id is looked up
 * once, when the rules are made, while the seat question is asked anew each time.
 */
#include "usbserver/UsbdCallers.h"

#include <systemd/sd-bus.h>

#include <algorithm>
#include <cstdio>
#include <grp.h>

namespace Quorvane::Usb {
namespace {

constexpr uint64_t kLogindTimeoutUsec = 1000000; // a stuck bus must not hold the daemon up

const char kLogind[] = "org.freedesktop.login1";

// False means the read failed; the flag itself comes back in value. sd-bus stores a 'b' as an int,
// so value must not point to a bool.
bool SessionFlag(sd_bus* bus, const char* path, const char* name, int* value) {
  sd_bus_error error = SD_BUS_ERROR_NULL;
  int r = sd_bus_get_property_trivial(bus, kLogind, path, "org.freedesktop.login1.Session", name,
                                      &error, 'b', value);
  sd_bus_error_free(&error);
  return r >= 0;
}

// The paths of the user's sessions that sit on a seat, as logind lists them.
std::vector<std::string> SeatSessionsOf(sd_bus* bus, uid_t uid) {
  std::vector<std::string> paths;
  sd_bus_message* reply = nullptr;
  sd_bus_error error = SD_BUS_ERROR_NULL;
  if (sd_bus_call_method(bus, kLogind, "/org/freedesktop/login1", "org.freedesktop.login1.Manager",
                         "ListSessions", &error, &reply, "") < 0) {
    sd_bus_error_free(&error);
    return paths;
  }
  if (sd_bus_message_enter_container(reply, 'a', "(susso)") > 0) {
    const char *id = nullptr, *user = nullptr, *seat = nullptr, *path = nullptr;
    uint32_t owner = 0;
    // The strings belong to the reply, so each path is copied before the unref. A session without
    // a seat has an empty seat string and is passed over.
    while (sd_bus_message_read(reply, "(susso)", &id, &owner, &user, &seat, &path) > 0)
      if (owner == uid && seat && *seat && path)
        paths.emplace_back(path);
  }
  sd_bus_message_unref(reply);
  return paths;
}

bool LogindSaysActiveOnSeat(uid_t uid) {
  sd_bus* bus = nullptr;
  if (sd_bus_open_system(&bus) < 0)
    return false;
  sd_bus_set_method_call_timeout(bus, kLogindTimeoutUsec);
  bool found = false;
  for (const auto& path : SeatSessionsOf(bus, uid)) {
    // Both start at the value that refuses, and a failed read passes the session over, so an
    // unanswered question admits no one.
    int active = 0, remote = 1;
    if (SessionFlag(bus, path.c_str(), "Active", &active) &&
        SessionFlag(bus, path.c_str(), "Remote", &remote) && active && !remote) {
      found = true;
      break;
    }
  }
  sd_bus_flush_close_unref(bus);
  return found;
}

} // namespace

std::optional<std::string> UsbdCallerRefusal(const UsbdCaller& caller,
                                             const UsbdCallerRules& rules) {
  if (caller.uid == 0)
    return std::nullopt;
  if (rules.usbGroup &&
      std::find(caller.groups.begin(), caller.groups.end(), *rules.usbGroup) != caller.groups.end())
    return std::nullopt;
  if (rules.activeOnSeat && rules.activeOnSeat(caller.uid))
    return std::nullopt;
  char text[160];
  std::snprintf(text, sizeof text,
                "uid %u is not root, not in group %s and has no active session at a seat",
                unsigned(caller.uid), kUsbGroup);
  return std::string(text);
}

UsbdCallerRules SystemUsbdCallerRules() {
  UsbdCallerRules rules;
  group entry{};
  group* found = nullptr;
  std::vector<char> buffer(16384);
  // A group that does not exist gives a return of 0 with found null, so both are checked.
  // Otherwise usbGroup stays empty and that ground is skipped.
  if (getgrnam_r(kUsbGroup, &entry, buffer.data(), buffer.size(), &found) == 0 && found)
    rules.usbGroup = found->gr_gid;
  rules.activeOnSeat = LogindSaysActiveOnSeat;
  return rules;
}

} // namespace Quorvane::Usb
