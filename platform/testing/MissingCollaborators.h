#pragma once
// For a part that checks its collaborators at creation (Platform::RequireCollaborators): makes it
// once per required member, with that one member left out, and expects the part to stop at once
// naming it ("<part> made without: <member>"), before it touches any other collaborator.
//
// Threads: the test's; each child is forked while the process runs one thread, and otherwise
// starts the test again (DeathTestStyle.h).

#include "platform/testing/DeathTestStyle.h"
#include "platform/testing/StandIn.h"

#include <gtest/gtest.h>

#include <functional>
#include <initializer_list>
#include <string>
#include <utility>

namespace Quorvane::Platform::Testing {

template <class Env> struct Omission {
  const char* member;
  std::function<void(Env&)> leaveOut;
};

// `make` creates the part from an environment; `full` has every required member.
template <class Env>
void ExpectEachOmissionRefused(const char* part, const Env& full,
                               std::initializer_list<Omission<Env>> omissions,
                               const std::function<void(Env)>& make) {
  for (const auto& omission : omissions) {
    Env env = full;
    omission.leaveOut(env);
    UseSafeDeathTestStyle();
    EXPECT_DEATH(make(std::move(env)),
                 std::string(part) + " made without: " + omission.member + "\n")
        << omission.member;
  }
}

} // namespace Quorvane::Platform::Testing
