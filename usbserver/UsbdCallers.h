#pragma once
// Who may ask the root USB daemon for devices, decided by who the caller is (the kernel's
// credentials of the socket), not by what it runs: root; a member of the group an administrator
// puts the people who share devices in; or someone with a local login session that is the active
// one on a seat (standing at the computer, as a polkit "allow_active" rule would grant). The
// executable check stays as a second line: any local account can start the program and load its
// own code into it, so the executable alone proves nothing about the caller.
//
// Threads: any; the hook must be safe to call from the daemon's poll loop.

#include <sys/types.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace Quorvane::Usb {

inline constexpr char kUsbGroup[] = "quorvane-usb";

struct UsbdCaller {
  uid_t uid = 0;
  std::vector<gid_t> groups; // primary and supplementary, from the kernel
};

struct UsbdCallerRules {
  // The gid of the USB group; none when no one created it.
  std::optional<gid_t> usbGroup;
  // Whether the user has a local session that is active on a seat.
  std::function<bool(uid_t uid)> activeOnSeat;
};

// Nothing when the caller may use the daemon, else why not (for the log and the reply).
std::optional<std::string> UsbdCallerRefusal(const UsbdCaller& caller,
                                             const UsbdCallerRules& rules);

// The rules of a running system: the group from the group database, the seat from logind on the
// system bus (DBUS_SYSTEM_BUS_ADDRESS when set).
UsbdCallerRules SystemUsbdCallerRules();

} // namespace Quorvane::Usb
