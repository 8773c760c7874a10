#pragma once
// What one run saw, written as JSON when the app quits (`--run-report FILE`): whether it
// connected, how long the connect took, the path kind, when the first picture reached the
// screen, how many pictures were decoded, presented and superseded, and how many the decoder
// failed as the session's statistics counted them.
//
// Threads: pure functions.

#include "app/windows/StreamWindow.h"

#include <nlohmann/json.hpp>

#include <optional>
#include <string>

namespace Quorvane::Entry {

struct RunOutcome {
  // not_started, connecting, connected, failed, cancelled: how the connect ended (its answer
  // decides, when the run had one), not how far its transport got.
  std::string outcome = "not_started";
  // How long the transport took to come up; kept when the connect failed after that.
  std::optional<int64_t> connectMs;
  std::string failureCode;
  std::string transport; // the controller's "Broker/<path>" label
  std::string screenshot;
  std::string screenshotError;
};

// The path kind out of the controller's transport label ("Broker/direct" gives "direct"); empty
// when none is known.
std::string PathKindFrom(const std::string& transport);
nlohmann::json MakeRunReport(const RunOutcome& outcome, const RunFigures& figures);
// Written beside and renamed over, so a reader never sees half a report; false on failure.
bool WriteRunReport(const std::string& path, const nlohmann::json& report);

} // namespace Quorvane::Entry
