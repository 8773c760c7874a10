/*
 * Answers who is at the other end of a socket from kernel records: socket options for the process,
 * user and groups, and logind or /proc for its session, start time and executable. A pid can be
 * reused, so the executable check reads the start time before and after its other steps and
 * refuses if the two differ.
 */
#include "platform/ipc/PeerCredentials.h"
#include "platform/core/BoundedFile.h"
#include "platform/ipc/TrustedCode.h"

#include <systemd/sd-login.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <sstream>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

namespace Quorvane::Platform::Ipc {

bool ReadPeerIdentity(int fd, PeerIdentity* identity) {
  ucred cred{};
  socklen_t length = sizeof cred;
  if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &length) != 0 || length != sizeof cred ||
      cred.pid <= 0)
    return false;
  identity->pid = cred.pid;
  identity->uid = cred.uid;
  identity->gid = cred.gid;
  identity->session = SessionOfProcess(cred.pid);
  return true;
}

std::vector<gid_t> ReadPeerGroups(int fd, gid_t primary) {
  std::vector<gid_t> groups(64);
  socklen_t length = socklen_t(groups.size() * sizeof(gid_t));
  // Room for 64 groups is tried first. When that is too small the kernel fails with ERANGE and
  // writes the needed size to length: 100 groups of 4 bytes give 400, so the second call has room
  // for 100.
  if (getsockopt(fd, SOL_SOCKET, SO_PEERGROUPS, groups.data(), &length) != 0) {
    if (errno != ERANGE)
      return {primary};
    groups.resize(length / sizeof(gid_t));
    if (getsockopt(fd, SOL_SOCKET, SO_PEERGROUPS, groups.data(), &length) != 0)
      return {primary};
  }
  // Cuts the list to what the kernel filled in; the unused entries would otherwise read as group
  // 0.
  groups.resize(length / sizeof(gid_t));
  groups.push_back(primary);
  return groups;
}

std::string SessionOfProcess(pid_t pid) {
  char* session = nullptr;
  if (sd_pid_get_session(pid, &session) >= 0 && session) {
    std::string text = std::string("logind:") + session;
    // sd_pid_get_session allocates the string and leaves it to the caller to free.
    free(session);
    return text;
  }
  std::istringstream in(
      ReadBoundedFile("/proc/" + std::to_string(pid) + "/sessionid", {kSystemFileBound, true})
          .text);
  uint64_t id = 0;
  // The prefixes keep the two kinds of number apart: logind:3 and audit:3 are different sessions.
  if (in >> id && id != 4294967295ULL)
    return "audit:" + std::to_string(id);
  return {};
}

std::optional<uint64_t> ProcessStartTime(pid_t pid) {
  const std::string text =
      ReadBoundedFile("/proc/" + std::to_string(pid) + "/stat", {kSystemFileBound, true}).text;
  // The command name may hold spaces and parentheses; fields resume after the last ')'.
  auto close = text.rfind(')');
  if (close == std::string::npos)
    return std::nullopt;
  std::istringstream fields(text.substr(close + 1));
  std::string field;
  // After ')' come field 3 (state) onwards; the start time is field 22.
  for (int index = 3; index <= 22; ++index) {
    if (!(fields >> field))
      return std::nullopt;
  }
  char* end = nullptr;
  uint64_t value = std::strtoull(field.c_str(), &end, 10);
  // The field has to be a number to its last character; a partly read one counts as no start time.
  if (end == field.c_str() || *end)
    return std::nullopt;
  return value;
}

bool PeerRunsTrustedExecutable(pid_t pid, const ExecutablePolicy& policy, std::string* why) {
  auto refuse = [why](std::string text) {
    if (why)
      *why = std::move(text);
    return false;
  };
  auto before = ProcessStartTime(pid);
  if (!before)
    return refuse("process is gone");
  std::string procExe = "/proc/" + std::to_string(pid) + "/exe";
  // The kernel's link names the file the process was started from; stat through it to see that
  // very inode even when the path was replaced since.
  struct stat running {};
  if (stat(procExe.c_str(), &running) != 0)
    return refuse("cannot read its executable");
  char target[4096];
  ssize_t n = readlink(procExe.c_str(), target, sizeof target - 1);
  // readlink adds no terminating null, which is why one byte of the buffer was held back for the
  // line below.
  if (n <= 0)
    return refuse("cannot read its executable");
  target[n] = '\0';
  std::string path(target);
  bool listed = false;
  // The comparison is of exact text, with no resolving of links in the allowed paths. An
  // executable deleted since its start reads with " (deleted)" appended and so does not match its
  // old path.
  for (const auto& allowed : policy.allowed)
    listed = listed || allowed == path;
  if (!listed)
    return refuse("runs " + path + ", not a trusted executable");
  struct stat onDisk {};
  // lstat does not follow a symbolic link at the path, so a link fails the regular-file test.
  // Equal device and inode numbers show that the file on disk is the one running, so the owner and
  // mode checked below belong to it.
  if (lstat(path.c_str(), &onDisk) != 0 || !S_ISREG(onDisk.st_mode) ||
      onDisk.st_dev != running.st_dev || onDisk.st_ino != running.st_ino)
    return refuse(path + " was replaced");
  if (onDisk.st_uid != policy.owner)
    return refuse(path + " is owned by uid " + std::to_string(onDisk.st_uid));
  if (onDisk.st_mode & (S_IWGRP | S_IWOTH))
    return refuse(path + " is writable by group or others");
  // The executable is only the start: the folders it sits in and every library it loaded could
  // each bring in code of another account.
  if (auto untrusted = UntrustedCodeIn(pid, policy.owner))
    return refuse(*untrusted);
  // If the process ended and its pid went to another during the steps above, they may have looked
  // at two processes; a different start time reveals that.
  auto after = ProcessStartTime(pid);
  if (!after || *after != *before)
    return refuse("process changed during the check");
  return true;
}

} // namespace Quorvane::Platform::Ipc
