#include "platform/ipc/TrustedCode.h"
#include "platform/core/BoundedFile.h"

#include <cinttypes>
#include <cstdio>
#include <map>
#include <set>
#include <sstream>
#include <sys/stat.h>
#include <tuple>

namespace Quorvane::Platform::Ipc {
namespace {

// A program with a toolkit and a web engine maps a few thousand areas, some hundred KiB of lines;
// anything far beyond is refused rather than read without end.
constexpr size_t kMapsBound = 8 * 1024 * 1024;
constexpr size_t kMaxCodeFiles = 4096;
constexpr const char kDeleted[] = " (deleted)";

using FolderVerdicts = std::map<std::pair<std::string, bool>, std::optional<std::string>>;

bool TrustedOwner(uid_t uid, uid_t owner) {
  return uid == 0 || uid == owner;
}

std::string ParentOf(const std::string& path) {
  auto slash = path.rfind('/');
  return slash == 0 || slash == std::string::npos ? "/" : path.substr(0, slash);
}

std::optional<std::string> FileRefusal(const std::string& path, const struct stat& st,
                                       uid_t owner) {
  if (!S_ISREG(st.st_mode))
    return path + " is not a regular file";
  if (!TrustedOwner(st.st_uid, owner))
    return path + " is owned by uid " + std::to_string(st.st_uid);
  if (st.st_mode & (S_IWGRP | S_IWOTH))
    return path + " is writable by group or others";
  return std::nullopt;
}

// `holdsFile`: the folder the file itself is in, where a sticky bit does not help (others could
// still add names the loader looks for).
std::optional<std::string> FolderRefusal(const std::string& folder, bool holdsFile, uid_t owner) {
  struct stat st {};
  if (lstat(folder.c_str(), &st) != 0)
    return "the folder " + folder + " cannot be read";
  if (S_ISLNK(st.st_mode))
    return "the folder " + folder + " is a symbolic link";
  if (!S_ISDIR(st.st_mode))
    return folder + " is not a folder";
  if (!TrustedOwner(st.st_uid, owner))
    return "the folder " + folder + " is owned by uid " + std::to_string(st.st_uid);
  const bool othersWrite = st.st_mode & (S_IWGRP | S_IWOTH);
  if (othersWrite && (holdsFile || !(st.st_mode & S_ISVTX)))
    return "the folder " + folder + " is writable by group or others";
  return std::nullopt;
}

std::optional<std::string> FoldersRefusal(const std::string& file, uid_t owner,
                                          FolderVerdicts& verdicts) {
  std::string folder = ParentOf(file);
  for (bool holdsFile = true;; holdsFile = false) {
    auto [at, fresh] = verdicts.try_emplace({folder, holdsFile});
    if (fresh)
      at->second = FolderRefusal(folder, holdsFile, owner);
    if (at->second)
      return file + ": " + *at->second;
    if (folder == "/")
      return std::nullopt;
    folder = ParentOf(folder);
  }
}

std::optional<std::string> PathRefusal(const std::string& path, uid_t owner,
                                       FolderVerdicts& verdicts) {
  struct stat st {};
  if (path.empty() || path[0] != '/' || lstat(path.c_str(), &st) != 0)
    return path + " cannot be read";
  if (auto refusal = FileRefusal(path, st, owner))
    return refusal;
  return FoldersRefusal(path, owner, verdicts);
}

struct CodeMapping {
  uint64_t start = 0, end = 0;
  ino_t inode = 0;
  std::string path;
  bool deleted = false;
};

// One line of /proc/<pid>/maps when it maps a file executable: "start-end perms offset dev inode
// path", the path last (it may hold spaces).
std::optional<CodeMapping> CodeMappingOf(const std::string& line) {
  std::istringstream fields(line);
  std::string range, perms, offset, device;
  uint64_t inode = 0;
  if (!(fields >> range >> perms >> offset >> device >> inode) || inode == 0 ||
      perms.find('x') == std::string::npos)
    return std::nullopt;
  CodeMapping mapping;
  mapping.inode = ino_t(inode);
  if (std::sscanf(range.c_str(), "%" SCNx64 "-%" SCNx64, &mapping.start, &mapping.end) != 2)
    return std::nullopt;
  std::getline(fields >> std::ws, mapping.path);
  const std::string deleted = kDeleted;
  if (mapping.path.size() > deleted.size() &&
      mapping.path.compare(mapping.path.size() - deleted.size(), deleted.size(), deleted) == 0) {
    mapping.deleted = true;
    mapping.path.resize(mapping.path.size() - deleted.size());
  }
  return mapping;
}

// What the process really mapped: through map_files where this process may look (root may),
// otherwise the file its name gives, if that is still the same file.
std::optional<std::string> MappedFileRefusal(pid_t pid, const CodeMapping& mapping, uid_t owner) {
  char area[128];
  std::snprintf(area, sizeof area, "/proc/%d/map_files/%" PRIx64 "-%" PRIx64, int(pid),
                mapping.start, mapping.end);
  struct stat mapped {};
  if (stat(area, &mapped) != 0) {
    if (mapping.deleted || lstat(mapping.path.c_str(), &mapped) != 0 ||
        mapped.st_ino != mapping.inode)
      return mapping.path + " was replaced or removed since it was loaded";
  }
  return FileRefusal(mapping.path, mapped, owner);
}

std::optional<std::string> MountNamespaceRefusal(pid_t pid) {
  struct stat mine {
  }, theirs{};
  if (stat("/proc/self/ns/mnt", &mine) != 0 ||
      stat(("/proc/" + std::to_string(pid) + "/ns/mnt").c_str(), &theirs) != 0)
    return std::string("its mount namespace cannot be read");
  if (mine.st_dev != theirs.st_dev || mine.st_ino != theirs.st_ino)
    return std::string("it runs in another mount namespace, where names may mean other files");
  return std::nullopt;
}

// A process in a user namespace of its own is as good as its account's: the account holds every
// capability there, so may trace it and change its code whatever its files are.
std::optional<std::string> UserNamespaceRefusal(pid_t pid) {
  struct stat mine {
  }, theirs{};
  if (stat("/proc/self/ns/user", &mine) != 0 ||
      stat(("/proc/" + std::to_string(pid) + "/ns/user").c_str(), &theirs) != 0)
    return std::string("its user namespace cannot be read");
  if (mine.st_dev != theirs.st_dev || mine.st_ino != theirs.st_ino)
    return std::string("it runs in another user namespace, where its account may change its code");
  return std::nullopt;
}

// The value of a "Name:\t..." line of /proc/<pid>/status; none when it cannot be read.
std::optional<std::string> StatusField(pid_t pid, const std::string& name) {
  auto status =
      ReadBoundedFile("/proc/" + std::to_string(pid) + "/status", {kSystemFileBound, true});
  if (!status.Ok())
    return std::nullopt;
  std::istringstream lines(status.text);
  for (std::string line; std::getline(lines, line);)
    if (line.compare(0, name.size() + 1, name + ":") == 0)
      return line.substr(name.size() + 1);
  return std::nullopt;
}

// A process traced by another account runs whatever code that account writes into it, whatever
// the files it mapped: the tracer must be root or the owner (all its user ids).
std::optional<std::string> TracerRefusal(pid_t pid, uid_t owner) {
  auto tracerText = StatusField(pid, "TracerPid");
  long tracer = 0;
  if (!tracerText || !(std::istringstream(*tracerText) >> tracer))
    return std::string("whether it is traced cannot be read");
  if (tracer == 0)
    return std::nullopt;
  const std::string who = "it is traced by pid " + std::to_string(tracer);
  auto uids = StatusField(pid_t(tracer), "Uid");
  if (!uids)
    return who + ", whose account cannot be read";
  std::istringstream fields(*uids);
  int count = 0;
  for (unsigned long uid = 0; fields >> uid; ++count)
    if (!TrustedOwner(uid_t(uid), owner))
      return who + " of uid " + std::to_string(uid) + ", which can change its code";
  if (count == 0)
    return who + ", whose account cannot be read";
  return std::nullopt;
}

} // namespace

std::optional<std::string> WhoElseCanChange(const std::string& path, uid_t owner) {
  FolderVerdicts verdicts;
  return PathRefusal(path, owner, verdicts);
}

std::optional<std::string> UntrustedCodeIn(pid_t pid, uid_t owner) {
  if (auto refusal = MountNamespaceRefusal(pid))
    return refusal;
  if (auto refusal = UserNamespaceRefusal(pid))
    return refusal;
  if (auto refusal = TracerRefusal(pid, owner))
    return refusal;
  auto maps = ReadBoundedFile("/proc/" + std::to_string(pid) + "/maps", {kMapsBound, true});
  if (!maps.Ok())
    return "its mappings cannot be read (" + maps.error + ")";
  std::istringstream lines(maps.text);
  std::set<std::tuple<std::string, ino_t, bool>> seen;
  FolderVerdicts verdicts;
  for (std::string line; std::getline(lines, line);) {
    auto mapping = CodeMappingOf(line);
    if (!mapping || !seen.emplace(mapping->path, mapping->inode, mapping->deleted).second)
      continue;
    if (seen.size() > kMaxCodeFiles)
      return "it maps code from more than " + std::to_string(kMaxCodeFiles) + " files";
    if (mapping->path.empty() || mapping->path[0] != '/')
      return "it maps code from " + mapping->path + ", which is no file";
    if (auto refusal = MappedFileRefusal(pid, *mapping, owner))
      return refusal;
    // What a later load by the same name would find, and who could put it there.
    struct stat now {};
    const bool named = !mapping->deleted || lstat(mapping->path.c_str(), &now) == 0;
    auto refusal = named ? PathRefusal(mapping->path, owner, verdicts)
                         : FoldersRefusal(mapping->path, owner, verdicts);
    if (refusal)
      return refusal;
  }
  return std::nullopt;
}

} // namespace Quorvane::Platform::Ipc
