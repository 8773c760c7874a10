/*
 * Judges whether a program's location can be changed by users other than root. NormalisePath
 * tidies the path as text, without touching the disk; UnsafePathReason then inspects each
 * directory on the way down and the last component, and returns the first objection.
 * AppBesideHelper applies a similar test to one sibling file only, so it relies on the directory
 * having been checked separately.
 */
#include "kioskhelper/OwnPath.h"

#include "kioskhelper/KioskLog.h"

#include <cerrno>
#include <cstring>
#include <sys/stat.h>
#include <vector>

namespace Quorvane::Kiosk {

std::optional<std::string> NormalisePath(const std::string& path) {
  if (path.empty() || path[0] != '/')
    return std::nullopt;
  std::vector<std::string> parts;
  size_t start = 1;
  while (start <= path.size()) {
    size_t end = path.find('/', start);
    if (end == std::string::npos)
      end = path.size();
    std::string part = path.substr(start, end - start);
    // A ".." at the top removes nothing, since the parent of "/" is "/". So "/a//b/../c" becomes
    // "/a/c" and "/../x" becomes "/x".
    if (part == "..") {
      if (!parts.empty())
        parts.pop_back();
    } else if (!part.empty() && part != ".") {
      parts.push_back(part);
    }
    start = end + 1;
  }
  std::string out;
  for (const auto& part : parts)
    out += "/" + part;
  return out.empty() ? "/" : out;
}

std::optional<std::string> UnsafePathReason(const std::string& path, unsigned rootUid) {
  std::vector<std::string> prefixes = {"/"};
  // For "/usr/lib/x" this collects "/", "/usr" and "/usr/lib"; the full path is added after the
  // loop.
  for (size_t slash = path.find('/', 1); slash != std::string::npos;
       slash = path.find('/', slash + 1))
    prefixes.push_back(path.substr(0, slash));
  if (path != "/")
    prefixes.push_back(path);
  for (const auto& prefix : prefixes) {
    struct stat st {};
    // lstat looks at the link itself; stat would follow it and the link test below could never
    // match.
    if (lstat(prefix.c_str(), &st) != 0)
      return Format("cannot stat %s: %s", prefix.c_str(), std::strerror(errno));
    if (S_ISLNK(st.st_mode))
      return Format("%s is a symbolic link", prefix.c_str());
    if (st.st_uid != rootUid)
      return Format("%s is owned by uid %u, not root", prefix.c_str(), unsigned(st.st_uid));
    if (st.st_mode & S_IWOTH)
      return Format("%s is world-writable", prefix.c_str());
    // Only root's own group may share write access; no administrators' group is trusted.
    if ((st.st_mode & S_IWGRP) && st.st_gid != 0)
      return Format("%s is writable by group %u", prefix.c_str(), unsigned(st.st_gid));
  }
  return std::nullopt;
}

std::string AppBesideHelper(const std::string& helperPath, unsigned rootUid) {
  std::string app = helperPath.substr(0, helperPath.rfind('/') + 1) + kAppProgramName;
  struct stat st {};
  if (lstat(app.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != rootUid ||
      (st.st_mode & (S_IWGRP | S_IWOTH)))
    return {};
  return app;
}

} // namespace Quorvane::Kiosk
