/*
 * Gathers the names of the pieces not given and aborts if there are any.
 */
#include "platform/core/Collaborators.h"

#include <cstdio>
#include <cstdlib>
#include <string>

namespace Quorvane::Platform {

void RequireCollaborators(const char* part,
                          std::initializer_list<std::pair<const char*, bool>> collaborators) {
  std::string missing;
  // The separator goes in front of every missing name but the first.
  for (const auto& [name, given] : collaborators)
    if (!given)
      missing += (missing.empty() ? "" : ", ") + std::string(name);
  if (missing.empty())
    return;
  std::fprintf(stderr, "%s made without: %s\n", part, missing.c_str());
  std::abort();
}

} // namespace Quorvane::Platform
