// A stream window made without one of its hooks would find out only when the person first closes
// it, or when the first picture reaches the screen and the session is never told: it refuses at
// creation, naming the one left out.

#include "app/windows/StreamWindow.h"
#include "platform/core/Clock.h"
#include "platform/core/MainExecutor.h"
#include "platform/settings/Settings.h"
#include "platform/testing/MissingCollaborators.h"

#include <gtest/gtest.h>

namespace Quorvane::Entry {
namespace {

using Platform::Testing::StandIn;

TEST(StreamWindowDeathTest, EachMissingCollaboratorIsNamedAndRefused) {
  StreamWindow::Environment env;
  env.main = StandIn<Platform::MainExecutor>();
  env.clock = StandIn<Platform::Clock>();
  env.settings = StandIn<Platform::Settings>();
  env.log = [](std::string_view) {};
  env.closeRequested = [] { return true; };
  env.firstFrame = [] {};
  Platform::Testing::ExpectEachOmissionRefused<StreamWindow::Environment>(
      "stream window", env,
      {{"main", [](auto& e) { e.main = nullptr; }},
       {"clock", [](auto& e) { e.clock = nullptr; }},
       {"settings", [](auto& e) { e.settings = nullptr; }},
       {"log", [](auto& e) { e.log = nullptr; }},
       {"closeRequested", [](auto& e) { e.closeRequested = nullptr; }},
       {"firstFrame", [](auto& e) { e.firstFrame = nullptr; }}},
      [](StreamWindow::Environment e) { StreamWindow::Create(std::move(e)); });
}

} // namespace
} // namespace Quorvane::Entry
