#pragma once
// The one way the program reads a whole file it did not just write itself: a configuration, a
// state file, a system file. Anyone who can name the path (a command line, a link in the user's
// folder, another account's file) could otherwise hand the program a device that never ends
// (/dev/zero, read until memory runs out), a FIFO that blocks the first open until a writer
// comes, or a file far larger than the program's need. So the file is opened without waiting
// (O_NONBLOCK), must be a regular file once open (fstat), and is read up to a bound; anything
// else is refused with one line that says why.
//
// Threads: any; no state.

#include <cstddef>
#include <filesystem>
#include <string>

namespace Quorvane::Platform {

struct BoundedRead {
  enum class Fault { none, missing, notRegular, tooLarge, unreadable };
  Fault fault = Fault::none;
  std::string text;  // the whole file when fault is none
  std::string error; // one line naming the path and the reason; empty when fault is none

  bool Ok() const { return fault == Fault::none; }
};

struct BoundedReadOptions {
  size_t maxBytes = 0;
  // A link in the last component is refused (for state files in the program's own folders);
  // followed for paths a person names (a configuration they may keep elsewhere).
  bool followLinks = true;
};

BoundedRead ReadBoundedFile(const std::filesystem::path& path, BoundedReadOptions options);

// The bounds for the program's own kinds of file; each far above what a real file holds.
inline constexpr size_t kConfigFileBound = 256 * 1024;     // settings, a lab config
inline constexpr size_t kSystemFileBound = 64 * 1024;      // os-release, machine-id, /proc lines
inline constexpr size_t kStateFileBound = 4 * 1024 * 1024; // catalogues, caches, records

} // namespace Quorvane::Platform
