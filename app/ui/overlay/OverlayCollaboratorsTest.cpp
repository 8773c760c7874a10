// The overlay views made without a neighbour they read would show a stale or empty picture over
// the stream (no published values, no join deadlines' clock, no network pills, a menu tab whose
// click goes nowhere): each refuses at creation, naming the one left out.

#include "app/ui/overlay/MenuHint.h"
#include "app/ui/overlay/OverlayArea.h"
#include "app/ui/overlay/OverlayHover.h"
#include "app/ui/overlay/StreamOverlays.h"
#include "platform/core/LocalInputHold.h"
#include "platform/core/MainExecutor.h"
#include "platform/testing/MissingCollaborators.h"

#include <gtest/gtest.h>

#include <memory>

namespace Quorvane::Overlay {
namespace {

using Platform::Testing::ExpectEachOmissionRefused;
using Platform::Testing::StandIn;

TEST(OverlayPartsDeathTest, EachMissingCollaboratorIsNamedAndRefused) {
  Platform::LocalInputHold hold;
  StreamOverlays::Environment overlays;
  overlays.main = StandIn<Platform::MainExecutor>();
  overlays.tenantTab = StandIn<TenantMenuTab>();
  overlays.perMonitorWindows = [] { return size_t{0}; };
  overlays.health = StandIn<Health::NetworkHealth>();
  overlays.revealMenu = [] { return false; };
  overlays.log = [](std::string_view) {};
  ExpectEachOmissionRefused<StreamOverlays::Environment>(
      "overlays", overlays,
      {{"main", [](auto& e) { e.main = nullptr; }},
       {"tenantTab", [](auto& e) { e.tenantTab = nullptr; }},
       {"perMonitorWindows", [](auto& e) { e.perMonitorWindows = nullptr; }},
       {"health", [](auto& e) { e.health = nullptr; }},
       {"revealMenu", [](auto& e) { e.revealMenu = nullptr; }},
       {"log", [](auto& e) { e.log = nullptr; }}},
      [&hold](StreamOverlays::Environment env) { StreamOverlays part(std::move(env), hold); });
  // A session controller given without its feature parts would leave the join cards, the
  // reconnect card and the audio notice with nothing to read or answer.
  auto owner = std::make_shared<int>(0);
  overlays.manager =
      std::shared_ptr<Stream::StreamManager>(owner, StandIn<Stream::StreamManager>());
  Platform::Testing::UseSafeDeathTestStyle();
  EXPECT_DEATH(StreamOverlays(overlays, hold), "overlays made without: features\n");
  overlays.manager.reset();

  OverlayHover hover(hold);
  OverlayArea::Environment area;
  area.inputs = [] { return OverlayInputs{}; };
  area.now = [] { return 0.0; };
  area.log = [](std::string_view) {};
  ExpectEachOmissionRefused<OverlayArea::Environment>(
      "overlay area", area,
      {{"inputs", [](auto& e) { e.inputs = nullptr; }},
       {"now", [](auto& e) { e.now = nullptr; }},
       {"log", [](auto& e) { e.log = nullptr; }}},
      [&hover](OverlayArea::Environment env) {
        OverlayArea part(*StandIn<Platform::MainExecutor>(), hover, std::move(env));
      });

  MenuHintBackdrop::Environment backdrop;
  backdrop.now = [] { return 0.0; };
  backdrop.sampleLater = [](double, std::function<void()>) {};
  backdrop.onMain = [](std::function<void()>) {};
  backdrop.rendererGeometry = [] {
    return std::optional<std::pair<Rect, std::pair<double, double>>>();
  };
  backdrop.log = [](std::string_view) {};
  ExpectEachOmissionRefused<MenuHintBackdrop::Environment>(
      "menu hint backdrop", backdrop,
      {{"now", [](auto& e) { e.now = nullptr; }},
       {"sampleLater", [](auto& e) { e.sampleLater = nullptr; }},
       {"onMain", [](auto& e) { e.onMain = nullptr; }},
       {"rendererGeometry", [](auto& e) { e.rendererGeometry = nullptr; }},
       {"log", [](auto& e) { e.log = nullptr; }}},
      [](MenuHintBackdrop::Environment env) { MenuHintBackdrop::Create(std::move(env)); });
}

} // namespace
} // namespace Quorvane::Overlay
