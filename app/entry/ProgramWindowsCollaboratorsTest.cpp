// The program's windows made without a neighbour the program hands them would fail only when it
// is first reached: a per-monitor window closed with nothing to quit, a diagnostics copy with no
// clipboard, a hidden key sequence posted nowhere. They refuse at creation, naming it.

#include "app/entry/ProgramWindows.h"
#include "app/entry/ProgramWindowsTestNeighbours.h"
#include "platform/core/LocalInputHold.h"
#include "platform/testing/MissingCollaborators.h"

#include <gtest/gtest.h>

namespace Quorvane::Entry {
namespace {

using Platform::Testing::StandIn;

TEST(ProgramWindowsDeathTest, EachMissingNeighbourIsNamedAndRefused) {
  ProgramWindowsNeighbours neighbours;
  ProgramWindows::Environment env{.main = *StandIn<Platform::MainExecutor>(),
                                  .clock = *StandIn<Platform::Clock>(),
                                  .settings = *StandIn<Platform::Settings>(),
                                  .screens = *StandIn<Platform::ScreenProvider>(),
                                  .inputHold = *StandIn<Platform::LocalInputHold>()};
  // Not owned: the windows stop before they reach it.
  env.surface =
      std::shared_ptr<StreamWindow>(std::shared_ptr<StreamWindow>(), StandIn<StreamWindow>());
  env.log = [](std::string_view) {};
  neighbours.FillUnwatched(env);
  Platform::Testing::ExpectEachOmissionRefused<ProgramWindows::Environment>(
      "program windows", env,
      {{"surface", [](auto& e) { e.surface = nullptr; }},
       {"presentation", [](auto& e) { e.presentation = nullptr; }},
       {"lockdown", [](auto& e) { e.lockdown = nullptr; }},
       {"terminate", [](auto& e) { e.terminate = nullptr; }},
       {"restoreProductUi", [](auto& e) { e.restoreProductUi = nullptr; }},
       {"fullScreenChanged", [](auto& e) { e.fullScreenChanged = nullptr; }},
       {"kioskWindowChanged", [](auto& e) { e.kioskWindowChanged = nullptr; }},
       {"copyToPasteboard", [](auto& e) { e.copyToPasteboard = nullptr; }},
       {"log", [](auto& e) { e.log = nullptr; }},
       {"appShellExists", [](auto& e) { e.appShellExists = nullptr; }},
       {"settingsPanelVisible", [](auto& e) { e.settingsPanelVisible = nullptr; }},
       {"openSettingsPanel", [](auto& e) { e.openSettingsPanel = nullptr; }},
       {"closeSettingsPanel", [](auto& e) { e.closeSettingsPanel = nullptr; }},
       {"menuCommand", [](auto& e) { e.menuCommand = nullptr; }},
       {"notifications", [](auto& e) { e.notifications = nullptr; }}},
      [](ProgramWindows::Environment e) { ProgramWindows part(std::move(e)); });
}

} // namespace
} // namespace Quorvane::Entry
