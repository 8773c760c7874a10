#pragma once
// A caller admitted by who it is may run the program from its own per-user install: the layout
// scripts/install-user makes and the program updates itself in,
//   <data>/quorvane-stream/versions/<version>/bin/quorvane
// where <data> is whatever XDG data folder the install was made under. The install is known by
// that shape of the executable's real path (as the kernel names it), not by the caller's
// environment: a program started from a launcher or a shell that does not carry the
// XDG_DATA_HOME it was installed under is the same install, and an environment, being the
// caller's own, could grant nothing anyway. What makes the install the caller's is ownership:
// the executable and every folder from it up to the root belong to the caller or root, and no
// one else can change what they hold.
//
// Threads: any.

#include <sys/types.h>

#include <filesystem>
#include <optional>
#include <string>

namespace Quorvane::Usb {

// The version folder's name when exe has the per-user install's shape; nothing otherwise.
std::optional<std::string> UsbdInstallVersionOf(const std::string& exe);

// Whether every folder from `folder` up to the root is a folder owned by uid or root that no
// other account can change: not writable by group or others, unless it is root's and sticky
// (as /tmp is), where no one else may rename or remove what another account owns.
bool UsbdNoOneElseCanChange(std::filesystem::path folder, uid_t uid);

// Whether process pid, of user uid (not root), runs the program from uid's own per-user install.
bool UsbdRunsOwnInstall(pid_t pid, uid_t uid);

} // namespace Quorvane::Usb
