#pragma once
// The terminal settings' environment for tests that serve operations of their own: the kiosk gate
// open, a log that drops its lines, and clock facts that know no zone and report nothing, so a test
// states only the collaborators its operations reach.
//
// Threads: the test's.

#include "app/kiosk/TerminalSettings.h"

namespace Quorvane::Kiosk {

inline TerminalSettings::Environment TerminalSettingsTestEnvironment(Platform::Clock& clock,
                                                                     HelperChannel& helper) {
  TerminalSettings::Environment env{
      .clock = &clock,
      .helper = &helper,
      .kioskGate = [] { return true; },
      .log = [](std::string_view, std::optional<CSLevel>) {},
      .knownZone = [](const std::string&, std::function<void(bool)> known) { known(false); },
      .clockState = [](const Json&, std::function<void(Json)> answer) { answer(Json::object()); }};
  return env;
}

} // namespace Quorvane::Kiosk
