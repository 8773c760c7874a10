#pragma once
// Who is on the other end of a local socket, taken from the kernel rather than from anything the
// peer says: SO_PEERCRED for the process and user, its logind session (or, outside logind, its
// audit session), and a check that the process runs one of a few trusted executables.

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace Quorvane::Platform::Ipc {

struct PeerIdentity {
  pid_t pid = 0;
  uid_t uid = 0;
  gid_t gid = 0;
  // "logind:<id>" for a logind session, "audit:<id>" for an audit session, empty when neither.
  std::string session;
};

// False when the socket has no peer credentials (not a unix socket, peer gone).
bool ReadPeerIdentity(int fd, PeerIdentity* identity);

// The groups of a unix socket's peer as the kernel recorded them at connect (SO_PEERGROUPS),
// however many, with its primary group last; the primary group alone when the kernel has none.
std::vector<gid_t> ReadPeerGroups(int fd, gid_t primary);

// The session of a process: logind first, then /proc/<pid>/sessionid (the audit session, unset
// as 4294967295 counts as none).
std::string SessionOfProcess(pid_t pid);

// The start time of a process in clock ticks since boot (field 22 of /proc/<pid>/stat), which
// together with the pid names one process even after the pid is reused.
std::optional<uint64_t> ProcessStartTime(pid_t pid);

struct ExecutablePolicy {
  // Absolute paths of the executables a peer may run.
  std::vector<std::string> allowed;
  // Who must own each allowed executable (root in production).
  uid_t owner = 0;
};

// True when the process runs one of the allowed executables, that file is owned by the policy's
// owner and writable by nobody else, no account but root and that owner could have changed any
// code the process maps (its executable, its libraries, the folders holding them: see
// TrustedCode.h), and the process is still the same one (same start time) after the check.
// `why` is set on refusal.
bool PeerRunsTrustedExecutable(pid_t pid, const ExecutablePolicy& policy, std::string* why);

} // namespace Quorvane::Platform::Ipc
