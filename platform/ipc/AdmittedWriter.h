#pragma once
// Whether the bytes read from a connection were written by the one process whose code was
// checked when it connected. The checks are of the process that made the connection; another
// holder of it (one the maker forked before going on to run the program, or passed the
// connection to) is no part of them. The kernel names the writing process of every piece of a
// unix stream when the socket asks (SO_PASSCRED), and a read never joins pieces of two writers.
//
// Threads: one reader per connection.

#include <sys/socket.h>
#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

namespace Quorvane::Platform::Ipc {

class AdmittedWriter {
public:
  // Asks the listening socket to name writers from now on: connections made afterwards carry the
  // writer of every byte from their first (a socket unit asks from boot: PassCredentials=yes).
  static bool NameWritersOn(int listenFd);

  // For the connection fd, made by process `pid` that passed its checks: asks the kernel to name
  // writers. Bytes already waiting that no writer was recorded for (written before anyone asked)
  // are taken as that process's, as before writers were asked. None, with `why`, when the socket
  // will not name writers or the process is gone.
  static std::optional<AdmittedWriter> Begin(int fd, pid_t pid, std::string* why);

  // Room for the writer in the control part of a recvmsg.
  static constexpr size_t kControlSpace = CMSG_SPACE(sizeof(ucred));

  // Whether the `length` bytes one recvmsg returned with `msg` were written by the process
  // admitted, while it still runs; `why` says otherwise.
  bool Wrote(msghdr& msg, size_t length, std::string* why);

private:
  AdmittedWriter(pid_t pid, uint64_t started, size_t unattributed)
      : pid_(pid), started_(started), unattributed_(unattributed) {}

  pid_t pid_;
  uint64_t started_; // so that no later process given the same pid passes for it
  size_t unattributed_;
};

} // namespace Quorvane::Platform::Ipc
