#pragma once
// Every file the daemon touches lies under one root directory: "/" in production, a temporary
// directory in tests. Files are written the way a root process must: directories opened one
// component at a time without following links, files created beside their target and renamed
// into place, owner and mode set on the open descriptor.
//
// Threads: stateless apart from its configuration; callers serialise writes to one file.

#include <sys/types.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace Quorvane::Kiosk {

class SystemRoot {
public:
  struct Config {
    std::string root = "/";
    // Owner given to files the daemon keeps as root's (0:0 in production; the test's own ids in
    // tests that do not run as root).
    uid_t rootUid = 0;
    gid_t rootGid = 0;
  };
  explicit SystemRoot(Config config);

  const std::string& Root() const { return config_.root; }
  uid_t RootUid() const { return config_.rootUid; }
  gid_t RootGid() const { return config_.rootGid; }
  bool IsRealRoot() const { return config_.root == "/"; }
  // The host path of an absolute path inside the root.
  std::string Path(std::string_view absolute) const;

  // Opens an absolute directory (inside the root) read-only, refusing a link or a non-directory
  // in any component. Negative on failure (logged).
  int OpenDirectory(std::string_view absolute) const;
  // Creates missing directories along the path (each with `mode`, owned by the root owner) and
  // opens the last one as OpenDirectory does.
  int MakeDirectories(std::string_view absolute, mode_t mode) const;

  // Writes through a temporary file and a rename, setting owner and mode on the open file.
  bool WriteAt(int dirFd, const std::string& name, std::string_view bytes, mode_t mode, uid_t uid,
               gid_t gid) const;
  bool WriteFile(std::string_view absolute, std::string_view bytes, mode_t mode, uid_t uid,
                 gid_t gid) const;
  // Reads a regular file (no link followed) of at most maxBytes; nothing when it is missing, not
  // regular, too large or unreadable.
  // With `owner`/`mode` given, the file must also have that owner and exactly those permission
  // bits (a file another user could have planted or read is not used).
  std::optional<std::string> ReadFile(std::string_view absolute, size_t maxBytes,
                                      std::optional<uid_t> owner = std::nullopt,
                                      std::optional<mode_t> mode = std::nullopt) const;
  // Removes a file (a link is removed, never followed). A missing file counts as removed; other
  // failures are logged as "cannot remove %s: %s".
  bool RemoveFile(std::string_view absolute) const;
  // Places a symbolic link `name` -> `target` in the directory (replacing one of ours).
  bool Symlink(std::string_view absoluteDir, const std::string& name,
               const std::string& target) const;
  // Regular files of a directory (names only), sorted.
  std::vector<std::string> ListFiles(std::string_view absoluteDir) const;

private:
  int OpenDirectoryQuietly(std::string_view absolute) const; // -1 with errno, nothing logged

  Config config_;
};

// Splits an absolute path into its components; nothing for a relative path or one with "..".
std::optional<std::vector<std::string>> SplitAbsolute(std::string_view absolute);

} // namespace Quorvane::Kiosk
