#pragma once
// Where the app keeps its files. The folders the app once kept under the home folder's Library map
// to the XDG folders, with the same layout inside them:
//   Library/Logs/<...>                  -> $XDG_STATE_HOME/<...>   (default ~/.local/state)
//   Library/Application Support/<...>   -> $XDG_DATA_HOME/<...>    (default ~/.local/share)
//   preferences                         -> $XDG_CONFIG_HOME/quorvane

#include <filesystem>
#include <string>

namespace Quorvane::Platform {

struct Paths {
  std::filesystem::path logsRoot;       // stands in for ~/Library/Logs
  std::filesystem::path appSupportRoot; // stands in for ~/Library/Application Support
  std::filesystem::path configRoot;     // $XDG_CONFIG_HOME

  // From the environment, following the XDG base-directory rules (relative values are ignored).
  static Paths FromEnvironment();
  // Everything under one folder, for tests: root/state, root/data, root/config.
  static Paths UnderRoot(const std::filesystem::path& root);

  // The app's log folder, Library/Logs/Quorvane of old.
  std::filesystem::path LogFolder() const { return logsRoot / "Quorvane"; }
  std::filesystem::path AppSupport(const std::string& name) const { return appSupportRoot / name; }
};

} // namespace Quorvane::Platform
