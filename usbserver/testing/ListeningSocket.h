#pragma once
// Waits for a Unix socket at a path to listen, without connecting to it: a connection to a socket
// that systemd-socket-activate holds starts the daemon behind it, and a daemon judges each caller,
// so a probe would be one more caller in what the test counts. A path that exists may not listen
// yet (bind comes before listen), so the kernel's own table says when it does.

#include <string>

namespace Quorvane::Usb::Testing {

// True once a listening socket is bound at path; false when none is within the time given.
bool WaitUntilListening(const std::string& path, double seconds = 60);

// Whether /proc/net/unix's text holds a listening socket bound at path.
bool ListensIn(const std::string& procNetUnix, const std::string& path);

} // namespace Quorvane::Usb::Testing
