/*
 * Ties the bytes read from a unix stream to one process, known by its pid and start time. Begin
 * turns on SO_PASSCRED and keeps both values; Wrote compares them with the SCM_CREDENTIALS record
 * that came with each recvmsg.
 */
#include "platform/ipc/AdmittedWriter.h"

#include "platform/ipc/PeerCredentials.h"

#include <cerrno>
#include <cstring>
#include <linux/sockios.h>
#include <sys/ioctl.h>

namespace Quorvane::Platform::Ipc {

bool AdmittedWriter::NameWritersOn(int listenFd) {
  const int on = 1;
  return setsockopt(listenFd, SOL_SOCKET, SO_PASSCRED, &on, sizeof on) == 0;
}

std::optional<AdmittedWriter> AdmittedWriter::Begin(int fd, pid_t pid, std::string* why) {
  const int on = 1;
  if (setsockopt(fd, SOL_SOCKET, SO_PASSCRED, &on, sizeof on) != 0) {
    *why = std::string("the socket will not name its writers: ") + std::strerror(errno);
    return std::nullopt;
  }
  auto started = ProcessStartTime(pid);
  if (!started) {
    *why = "the process that connected is gone";
    return std::nullopt;
  }
  int waiting = 0;
  // A failed query leaves no allowance, so bytes without a recorded writer are then refused.
  if (ioctl(fd, SIOCINQ, &waiting) != 0 || waiting < 0)
    waiting = 0;
  return AdmittedWriter(pid, *started, size_t(waiting));
}

bool AdmittedWriter::Wrote(msghdr& msg, size_t length, std::string* why) {
  for (cmsghdr* h = CMSG_FIRSTHDR(&msg); h; h = CMSG_NXTHDR(&msg, h)) {
    if (h->cmsg_level != SOL_SOCKET || h->cmsg_type != SCM_CREDENTIALS ||
        h->cmsg_len < CMSG_LEN(sizeof(ucred)))
      continue;
    ucred writer{};
    std::memcpy(&writer, CMSG_DATA(h), sizeof writer);
    // The pid is the one admitted and that process still runs: no other can have written it.
    if (writer.pid == pid_ && ProcessStartTime(pid_) == started_)
      return true;
    // Pid 0 marks bytes without a recorded writer; they are taken only out of the count made in
    // Begin. With 10 waiting, a read of 6 leaves 4, and a further such read of 5 is refused.
    if (writer.pid == 0 && length <= unattributed_) {
      unattributed_ -= length;
      return true;
    }
    *why = "pid " + std::to_string(writer.pid) + " wrote on the connection of pid " +
           std::to_string(pid_);
    return false;
  }
  *why = "the writer of what came is unknown";
  return false;
}

} // namespace Quorvane::Platform::Ipc
