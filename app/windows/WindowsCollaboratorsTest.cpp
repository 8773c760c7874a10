// Each window part refuses to be made without a collaborator it needs, naming it: one left out
// would otherwise fail only when a session first lays out its windows.

#include "app/stream/testing/ManagerFixture.h"
#include "app/windows/KioskFullscreen.h"
#include "app/windows/LayoutSeams.h"
#include "app/windows/MonitorLayout.h"
#include "app/windows/StreamManagerBinding.h"
#include "app/windows/StreamWindows.h"
#include "app/windows/WindowSystem.h"
#include "platform/core/MainExecutor.h"
#include "platform/screen/ScreenProvider.h"
#include "platform/testing/MissingCollaborators.h"

#include <gtest/gtest.h>

namespace Quorvane::Windows {
namespace {

using Platform::Testing::ExpectEachOmissionRefused;
using Platform::Testing::StandIn;

// The layouts are made over a controller's remembered values, as the program makes them.
class WindowPartsDeathTest : public Stream::Testing::ManagerFixture {};

TEST_F(WindowPartsDeathTest, EachMissingCollaboratorIsNamedAndRefused) {
  auto* main = StandIn<Platform::MainExecutor>();
  auto* screens = StandIn<Platform::ScreenProvider>();

  StreamWindows::Environment windows;
  windows.main = main;
  windows.screens = screens;
  windows.windows = StandIn<WindowSystem>();
  windows.host = StandIn<StreamWindowsHost>();
  windows.link = StandIn<LayoutLink>();
  windows.kiosk = StandIn<KioskFullscreen>();
  windows.log = [](std::string_view) {};
  ExpectEachOmissionRefused<StreamWindows::Environment>(
      "stream windows", windows,
      {{"main", [](auto& e) { e.main = nullptr; }},
       {"screens", [](auto& e) { e.screens = nullptr; }},
       {"windows", [](auto& e) { e.windows = nullptr; }},
       {"host", [](auto& e) { e.host = nullptr; }},
       {"link", [](auto& e) { e.link = nullptr; }},
       {"kiosk", [](auto& e) { e.kiosk = nullptr; }},
       {"log", [](auto& e) { e.log = nullptr; }}},
      [this](StreamWindows::Environment env) {
        StreamWindows::Create(std::move(env), BindLayoutState(features->layout, features->options));
      });

  MonitorLayout::Environment layout;
  layout.main = main;
  layout.screens = screens;
  layout.link = StandIn<LayoutLink>();
  layout.surfaces = StandIn<StreamSurfaces>();
  layout.log = [](std::string_view) {};
  ExpectEachOmissionRefused<MonitorLayout::Environment>(
      "monitor layout", layout,
      {{"main", [](auto& e) { e.main = nullptr; }},
       {"screens", [](auto& e) { e.screens = nullptr; }},
       {"link", [](auto& e) { e.link = nullptr; }},
       {"surfaces", [](auto& e) { e.surfaces = nullptr; }},
       {"log", [](auto& e) { e.log = nullptr; }}},
      [this](MonitorLayout::Environment env) {
        MonitorLayout::Create(std::move(env), BindLayoutState(features->layout, features->options));
      });

  KioskFullscreen::Environment kiosk;
  kiosk.windows = StandIn<WindowSystem>();
  kiosk.screens = screens;
  kiosk.presentation = StandIn<Kiosk::PresentationOptions>();
  kiosk.lockdown = StandIn<Kiosk::KioskLockdown>();
  kiosk.closeSettingsPanel = [] {};
  kiosk.log = [](std::string_view) {};
  ExpectEachOmissionRefused<KioskFullscreen::Environment>(
      "kiosk full screen", kiosk,
      {{"windows", [](auto& e) { e.windows = nullptr; }},
       {"screens", [](auto& e) { e.screens = nullptr; }},
       {"presentation", [](auto& e) { e.presentation = nullptr; }},
       {"lockdown", [](auto& e) { e.lockdown = nullptr; }},
       {"closeSettingsPanel", [](auto& e) { e.closeSettingsPanel = nullptr; }},
       {"log", [](auto& e) { e.log = nullptr; }}},
      [](KioskFullscreen::Environment env) { KioskFullscreen part(std::move(env)); });
}

} // namespace
} // namespace Quorvane::Windows
