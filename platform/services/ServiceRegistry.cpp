/*
 * Works out a unit's state from the file system alone, testing in a fixed order. A mask in a
 * configuration directory wins, a name present in no unit directory is notFound, a link from a
 * .wants or .requires directory means enabled, and the rest is disabled. Nothing is cached, so
 * each call sees the disk as it is then.
 */
#include "platform/services/ServiceRegistry.h"

#include <filesystem>

namespace Quorvane::Platform {
namespace fs = std::filesystem;

namespace {
// Where an administrator's choices live; the rest are vendor directories.
const std::vector<std::string> kConfigDirectories = {"etc/systemd/system", "run/systemd/system"};

bool IsUnitName(const std::string& unit) {
  return !unit.empty() && unit.find('/') == std::string::npos && unit != "." && unit != "..";
}
} // namespace

UnitFileRegistry::UnitFileRegistry(std::string root) : root_(std::move(root)) {}

const std::vector<std::string>& UnitFileRegistry::UnitDirectories() {
  // Relative on purpose: joining a path that starts with a slash would discard root_.
  static const std::vector<std::string> dirs = {
      "etc/systemd/system",     "run/systemd/system", "usr/local/lib/systemd/system",
      "usr/lib/systemd/system", "lib/systemd/system",
  };
  return dirs;
}

UnitFileState UnitFileRegistry::State(const std::string& unit) const {
  if (!IsUnitName(unit))
    return UnitFileState::notFound;
  std::error_code ec;
  const fs::path root(root_);
  for (const auto& dir : kConfigDirectories) {
    fs::path p = root / dir / unit;
    // Compares the link's own text; this comes before the existence test, which would follow the
    // link and count the unit as installed.
    if (fs::is_symlink(p, ec) && fs::read_symlink(p, ec) == "/dev/null")
      return UnitFileState::masked;
  }
  bool found = false;
  for (const auto& dir : UnitDirectories())
    found = found || fs::exists(root / dir / unit, ec);
  if (!found)
    return UnitFileState::notFound;
  for (const auto& dir : kConfigDirectories) {
    fs::path base = root / dir;
    if (!fs::is_directory(base, ec))
      continue;
    for (const auto& entry : fs::directory_iterator(base, ec)) {
      std::string name = entry.path().filename().string();
      bool linkDir = name.size() > 6 && (name.ends_with(".wants") || name.ends_with(".requires"));
      // symlink_status does not follow the link, so one whose target is absent still counts as
      // enabled.
      if (linkDir && fs::exists(fs::symlink_status(entry.path() / unit, ec)))
        return UnitFileState::enabled;
    }
  }
  return UnitFileState::disabled;
}

} // namespace Quorvane::Platform
