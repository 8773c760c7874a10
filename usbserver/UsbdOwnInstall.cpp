/*
 * Admits a process whose executable lies in a per-user install. The path comes from the kernel's
 * link under /proc; its shape is matched first, then each folder up to the root is checked for
 * owner and write bits, and last the executable policy is asked with that one path and uid.
 */
#include "usbserver/UsbdOwnInstall.h"

#include "platform/ipc/PeerCredentials.h"

#include <sys/stat.h>

namespace Quorvane::Usb {

std::optional<std::string> UsbdInstallVersionOf(const std::string& exe) {
  const std::filesystem::path path(exe);
  // A path that normalizing would change, such as one with ".." in it, is turned down, so the
  // names compared below are the real folders.
  if (!path.is_absolute() || path.lexically_normal() != path)
    return std::nullopt;
  const auto bin = path.parent_path();
  const auto version = bin.parent_path();
  const auto versions = version.parent_path();
  const auto root = versions.parent_path();
  if (path.filename() != "quorvane" || bin.filename() != "bin" ||
      versions.filename() != "versions" || root.filename() != "quorvane-stream" ||
      root.parent_path() == root)
    return std::nullopt;
  const std::string name = version.filename().string();
  if (name.empty() || name == "." || name == "..")
    return std::nullopt;
  return name;
}

bool UsbdNoOneElseCanChange(std::filesystem::path folder, uid_t uid) {
  for (;;) {
    struct stat info {};
    // lstat does not follow links, so a symbolic link on the way fails the directory test.
    if (lstat(folder.c_str(), &info) != 0 || !S_ISDIR(info.st_mode) ||
        (info.st_uid != uid && info.st_uid != 0))
      return false;
    const bool othersWrite = (info.st_mode & (S_IWGRP | S_IWOTH)) != 0;
    // Mode 1777 passes when root owns the folder but not when uid does; 0775 fails for both.
    if (othersWrite && !(info.st_uid == 0 && (info.st_mode & S_ISVTX)))
      return false;
    if (folder == folder.root_path())
      return true;
    folder = folder.parent_path();
  }
}

bool UsbdRunsOwnInstall(pid_t pid, uid_t uid) {
  if (uid == 0)
    return false;
  std::error_code ec;
  const std::string exe =
      std::filesystem::read_symlink("/proc/" + std::to_string(pid) + "/exe", ec).string();
  if (ec || !UsbdInstallVersionOf(exe) ||
      !UsbdNoOneElseCanChange(std::filesystem::path(exe).parent_path(), uid))
    return false;
  Platform::Ipc::ExecutablePolicy own{{exe}, uid};
  std::string why;
  return Platform::Ipc::PeerRunsTrustedExecutable(pid, own, &why);
}

} // namespace Quorvane::Usb
