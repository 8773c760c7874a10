#pragma once
// A part made without a collaborator it needs would fail only where the missing piece is first
// used, far from the wiring that forgot it, or would quietly stand the system's own service in
// for it: such a part stops at once instead, naming every missing one ("<part> made without: a,
// b"), in every build.
//
// Threads: any.

#include <initializer_list>
#include <utility>

namespace Quorvane::Platform {

// Each pair is a collaborator's name and whether it was given.
void RequireCollaborators(const char* part,
                          std::initializer_list<std::pair<const char*, bool>> collaborators);

} // namespace Quorvane::Platform
