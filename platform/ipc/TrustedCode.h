#pragma once
// Whether the code a process runs could have been put there by an account other than the one we
// trust: the file of its executable, every library it loaded, and the folders holding each, up to
// the root. A program is only as trustworthy as the least protected file it maps: an account that
// may write a library the program loads, or the folder the loader finds it in, runs its own code
// under the program's name.
//
// Threads: any; no state.

#include <sys/types.h>

#include <optional>
#include <string>

namespace Quorvane::Platform::Ipc {

// Why the file at `path`, or a folder on its way from the root, could be changed by someone other
// than root or `owner`; none when it cannot. Every one must be owned by root or `owner`; the
// folder holding the file must be writable by no one else (the loader may look there for names
// other than this one); a folder further up may be writable by others only when it is sticky (as
// /tmp is), as they then cannot move or remove what is ours in it.
std::optional<std::string> WhoElseCanChange(const std::string& path, uid_t owner);

// Why the code mapped into process `pid` is not all root's or `owner`'s under the rule above;
// none when it is. Each executable mapping of a file is judged by the file the process really
// mapped: a file replaced or deleted since it was loaded counts by what was loaded when that can
// still be read (root can), and is refused otherwise. A process in another mount namespace is
// refused, as the names it sees are not ours; so is one in another user namespace (its account
// holds every capability over it there) and one traced by an account other than root or `owner`
// (the tracer writes what code it likes into it, whatever its files).
std::optional<std::string> UntrustedCodeIn(pid_t pid, uid_t owner);

} // namespace Quorvane::Platform::Ipc
