/*
 * Does file work below a configurable root by walking from directory descriptor to directory
 * descriptor, so that a link planted in a path makes the operation fail instead of leading it
 * elsewhere. Paths are first split by SplitAbsolute, then each component is opened relative to the
 * one before, and the final file is handled by name within the last directory. Writes and links go
 * to a temporary name that a rename moves into place, so readers see the old or the new content.
 * Descriptors returned to callers are theirs to close.
 */
#include "kioskhelper/SystemRoot.h"

#include "kioskhelper/KioskLog.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace Quorvane::Kiosk {
namespace {

// O_NOFOLLOW guards only the last component of a path, which is why the code opens one component
// per call.
constexpr int kDirFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;

std::string JoinPath(std::string_view absolute) {
  return std::string(absolute);
}

} // namespace

// Rejects ".." instead of resolving it, because openat would follow it upwards and out of the
// root. "/" gives an empty list, which stands for the root itself.
std::optional<std::vector<std::string>> SplitAbsolute(std::string_view absolute) {
  if (absolute.empty() || absolute[0] != '/')
    return std::nullopt;
  std::vector<std::string> parts;
  size_t start = 1;
  while (start <= absolute.size()) {
    size_t end = absolute.find('/', start);
    if (end == std::string_view::npos)
      end = absolute.size();
    std::string_view part = absolute.substr(start, end - start);
    if (part == "..")
      return std::nullopt;
    if (!part.empty() && part != ".")
      parts.emplace_back(part);
    start = end + 1;
  }
  return parts;
}

SystemRoot::SystemRoot(Config config) : config_(std::move(config)) {
  // Trailing slashes go so that Path can append directly: "/tmp/r/" and "/etc" give "/tmp/r/etc".
  // One character is always kept, so "/" stays recognisable to IsRealRoot.
  while (config_.root.size() > 1 && config_.root.back() == '/')
    config_.root.pop_back();
}

std::string SystemRoot::Path(std::string_view absolute) const {
  if (IsRealRoot())
    return std::string(absolute);
  return config_.root + std::string(absolute);
}

int SystemRoot::OpenDirectory(std::string_view absolute) const {
  auto parts = SplitAbsolute(absolute);
  auto fail = [&](int error) {
    KioskLogError(Format("cannot open %s without following a link: %s", JoinPath(absolute).c_str(),
                         std::strerror(error)));
    return -1;
  };
  if (!parts)
    return fail(EINVAL);
  // The root itself is configuration, not outside input; it is opened as given.
  int fd = open(config_.root.c_str(), kDirFlags & ~O_NOFOLLOW);
  if (fd < 0)
    return fail(errno);
  for (const auto& part : *parts) {
    int next = openat(fd, part.c_str(), kDirFlags);
    // Kept before close, which may overwrite errno.
    int error = errno;
    close(fd);
    if (next < 0)
      return fail(error);
    fd = next;
  }
  return fd;
}

// Directories that already exist keep their owner and mode; just the newly made ones are given
// them. The caller closes the returned descriptor.
int SystemRoot::MakeDirectories(std::string_view absolute, mode_t mode) const {
  auto parts = SplitAbsolute(absolute);
  if (!parts)
    return OpenDirectory(absolute);
  int fd = open(config_.root.c_str(), kDirFlags & ~O_NOFOLLOW);
  if (fd < 0)
    return OpenDirectory(absolute);
  for (const auto& part : *parts) {
    if (mkdirat(fd, part.c_str(), mode) == 0) {
      // Owner and mode are set through the opened descriptor, so they cannot land on something
      // swapped in under the name. The fchmod is needed because the umask trims mkdirat's mode:
      // 0755 under umask 077 would come out as 0700.
      int made = openat(fd, part.c_str(), kDirFlags);
      if (made >= 0) {
        (void)fchown(made, config_.rootUid, config_.rootGid);
        (void)fchmod(made, mode);
      }
      close(fd);
      fd = made;
    } else {
      // Usually the directory exists already. Other mkdirat failures also come here, and this open
      // decides whether the walk can go on.
      int next = openat(fd, part.c_str(), kDirFlags);
      close(fd);
      fd = next;
    }
    if (fd < 0)
      return OpenDirectory(absolute); // logs the failing component
  }
  return fd;
}

bool SystemRoot::WriteAt(int dirFd, const std::string& name, std::string_view bytes, mode_t mode,
                         uid_t uid, gid_t gid) const {
  // Lies in the target's own directory, because a rename is atomic only within one file system.
  // For "state.json" and process 42 it is ".state.json.tmp.42".
  std::string temp = "." + name + ".tmp." + std::to_string(getpid());
  // A leftover from an interrupted run with the same process id would make the O_EXCL open fail.
  unlinkat(dirFd, temp.c_str(), 0);
  int fd = openat(dirFd, temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                  mode & 07777);
  if (fd < 0) {
    KioskLogError(Format("cannot create %s: %s", temp.c_str(), std::strerror(errno)));
    return false;
  }
  bool ok = true;
  size_t written = 0;
  while (ok && written < bytes.size()) {
    // write may take fewer bytes than asked, so the loop continues from the count so far and
    // repeats a call that a signal interrupted.
    ssize_t n = write(fd, bytes.data() + written, bytes.size() - written);
    if (n < 0 && errno == EINTR)
      continue;
    if (n <= 0)
      ok = false;
    else
      written += size_t(n);
  }
  if (ok && written != bytes.size())
    errno = EIO;
  // The order matters: a change of owner can clear set-id bits, so the mode comes after it, and
  // fsync comes before the rename so that a crash does not leave the new name on unwritten data.
  ok = ok && fchown(fd, uid, gid) == 0 && fchmod(fd, mode & 07777) == 0 && fsync(fd) == 0;
  int error = errno;
  close(fd);
  if (ok && renameat(dirFd, temp.c_str(), dirFd, name.c_str()) == 0)
    return true;
  if (ok)
    error = errno;
  KioskLogError(Format("cannot write %s: %s", name.c_str(), std::strerror(error)));
  unlinkat(dirFd, temp.c_str(), 0);
  return false;
}

bool SystemRoot::WriteFile(std::string_view absolute, std::string_view bytes, mode_t mode,
                           uid_t uid, gid_t gid) const {
  auto slash = absolute.rfind('/');
  // A path without a slash or ending in one names no file.
  if (slash == std::string_view::npos || slash + 1 == absolute.size())
    return false;
  int dir = OpenDirectory(slash == 0 ? std::string_view("/") : absolute.substr(0, slash));
  if (dir < 0)
    return false;
  bool ok = WriteAt(dir, std::string(absolute.substr(slash + 1)), bytes, mode, uid, gid);
  close(dir);
  return ok;
}

std::optional<std::string> SystemRoot::ReadFile(std::string_view absolute, size_t maxBytes,
                                                std::optional<uid_t> owner,
                                                std::optional<mode_t> mode) const {
  auto slash = absolute.rfind('/');
  if (slash == std::string_view::npos)
    return std::nullopt;
  int dir = -1;
  {
    // Quiet open: a missing directory is an ordinary "no file".
    auto parts = SplitAbsolute(absolute.substr(0, slash == 0 ? 1 : slash));
    if (!parts)
      return std::nullopt;
    dir = open(config_.root.c_str(), kDirFlags & ~O_NOFOLLOW);
    for (const auto& part : *parts) {
      if (dir < 0)
        break;
      int next = openat(dir, part.c_str(), kDirFlags);
      close(dir);
      dir = next;
    }
  }
  if (dir < 0)
    return std::nullopt;
  std::string name(absolute.substr(slash + 1));
  // O_NONBLOCK keeps the open from hanging on a FIFO with no writer; the fstat below then rejects
  // it as not regular.
  int fd = openat(dir, name.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
  close(dir);
  if (fd < 0)
    return std::nullopt;
  struct stat st {};
  // Tests the open descriptor, so the file judged is the file read. The mode must match exactly:
  // 0640 fails where 0600 is asked for.
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || size_t(st.st_size) > maxBytes ||
      (owner && st.st_uid != *owner) || (mode && (st.st_mode & 07777) != *mode)) {
    close(fd);
    return std::nullopt;
  }
  std::string bytes;
  char chunk[8192];
  for (;;) {
    ssize_t n = read(fd, chunk, sizeof chunk);
    if (n < 0 && errno == EINTR)
      continue;
    // The limit is checked again while reading, since the file may have grown after fstat. Too
    // much data gives nothing rather than a cut-off text.
    if (n < 0 || bytes.size() + size_t(n) > maxBytes) {
      close(fd);
      return std::nullopt;
    }
    if (n == 0)
      break;
    bytes.append(chunk, size_t(n));
  }
  close(fd);
  return bytes;
}

bool SystemRoot::RemoveFile(std::string_view absolute) const {
  auto slash = absolute.rfind('/');
  if (slash == std::string_view::npos)
    return false;
  std::string path(absolute);
  auto parts = SplitAbsolute(absolute.substr(0, slash == 0 ? 1 : slash));
  if (!parts)
    return false;
  int dir = open(config_.root.c_str(), kDirFlags & ~O_NOFOLLOW);
  for (const auto& part : *parts) {
    if (dir < 0)
      break;
    int next = openat(dir, part.c_str(), kDirFlags);
    if (next < 0 && errno == ENOENT) {
      close(dir);
      return true; // the directory is gone, so is the file
    }
    close(dir);
    dir = next;
  }
  if (dir < 0) {
    KioskLogError(Format("cannot remove %s: %s", path.c_str(), std::strerror(errno)));
    return false;
  }
  std::string name(absolute.substr(slash + 1));
  bool ok = unlinkat(dir, name.c_str(), 0) == 0 || errno == ENOENT;
  if (!ok)
    KioskLogError(Format("cannot remove %s: %s", path.c_str(), std::strerror(errno)));
  close(dir);
  return ok;
}

bool SystemRoot::Symlink(std::string_view absoluteDir, const std::string& name,
                         const std::string& target) const {
  int dir = OpenDirectory(absoluteDir);
  if (dir < 0)
    return false;
  std::string temp = "." + name + ".tmp." + std::to_string(getpid());
  unlinkat(dir, temp.c_str(), 0);
  // symlinkat cannot replace an existing name, so the link is made under the temporary name and
  // renamed over the old one.
  bool ok = symlinkat(target.c_str(), dir, temp.c_str()) == 0 &&
            renameat(dir, temp.c_str(), dir, name.c_str()) == 0;
  if (!ok) {
    KioskLogError(Format("cannot write %s: %s", name.c_str(), std::strerror(errno)));
    unlinkat(dir, temp.c_str(), 0);
  }
  close(dir);
  return ok;
}

int SystemRoot::OpenDirectoryQuietly(std::string_view absolute) const {
  auto parts = SplitAbsolute(absolute);
  if (!parts) {
    errno = EINVAL;
    return -1;
  }
  int fd = open(config_.root.c_str(), kDirFlags & ~O_NOFOLLOW);
  for (const auto& part : *parts) {
    if (fd < 0)
      return -1;
    int next = openat(fd, part.c_str(), kDirFlags);
    int error = errno;
    close(fd);
    fd = next;
    // Restores the open's error after close, so that the caller sees why the walk failed.
    errno = error;
  }
  return fd;
}

std::vector<std::string> SystemRoot::ListFiles(std::string_view absoluteDir) const {
  std::vector<std::string> names;
  int dir = OpenDirectoryQuietly(absoluteDir);
  if (dir < 0)
    return names;
  // On success the stream owns the descriptor and closedir closes it; it is closed by hand only
  // when fdopendir fails.
  DIR* stream = fdopendir(dir);
  if (!stream) {
    close(dir);
    return names;
  }
  while (dirent* entry = readdir(stream)) {
    std::string name = entry->d_name;
    if (name == "." || name == "..")
      continue;
    struct stat st {};
    // Without following links, a link to a regular file is left out of the list.
    if (fstatat(dirfd(stream), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode))
      names.push_back(name);
  }
  closedir(stream);
  std::sort(names.begin(), names.end());
  return names;
}

} // namespace Quorvane::Kiosk
