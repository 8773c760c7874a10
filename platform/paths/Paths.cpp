/*
 * Resolves the base folders from the environment, with fallbacks under the home folder; it only
 * builds paths and creates no folder.
 */
#include "platform/paths/Paths.h"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>

namespace Quorvane::Platform {

namespace {
std::filesystem::path Home() {
  const char* home = std::getenv("HOME");
  // An unset, empty or relative HOME falls through to the user database, then to /tmp.
  if (home && home[0] == '/')
    return home;
  if (struct passwd* pw = getpwuid(getuid()); pw && pw->pw_dir)
    return pw->pw_dir;
  return "/tmp";
}

std::filesystem::path XdgOr(const char* name, const char* fallbackUnderHome) {
  const char* value = std::getenv(name);
  // An empty value fails this test too, its first character being the terminator.
  if (value && value[0] == '/')
    return value;
  return Home() / fallbackUnderHome;
}
} // namespace

Paths Paths::FromEnvironment() {
  return Paths{XdgOr("XDG_STATE_HOME", ".local/state"), XdgOr("XDG_DATA_HOME", ".local/share"),
               XdgOr("XDG_CONFIG_HOME", ".config")};
}

Paths Paths::UnderRoot(const std::filesystem::path& root) {
  return Paths{root / "state", root / "data", root / "config"};
}

} // namespace Quorvane::Platform
