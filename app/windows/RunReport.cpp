/*
 * Builds the JSON report of a run and puts it on disk. MakeRunReport merges the connect outcome
 * with the picture figures, and WriteRunReport stores the result through a temporary file.
 */
#include "app/windows/RunReport.h"
#include "platform/core/JsonText.h"

#include <cstdio>
#include <fstream>

namespace Quorvane::Entry {

std::string PathKindFrom(const std::string& transport) {
  const std::string prefix = "Broker/";
  // Searching backwards from position 0 can match only at the start, so this is a prefix test. A
  // bare "Broker/" counts as unknown.
  if (transport.rfind(prefix, 0) != 0 || transport.size() == prefix.size())
    return "";
  return transport.substr(prefix.size());
}

nlohmann::json MakeRunReport(const RunOutcome& outcome, const RunFigures& figures) {
  // Missing times are written as null so that their keys are present in every report, while the
  // texts below are left out when empty. Seconds are cut to whole milliseconds: 1.25 gives 1250.
  nlohmann::json j = {
      {"outcome", outcome.outcome},
      {"connectMs",
       outcome.connectMs ? nlohmann::json(*outcome.connectMs) : nlohmann::json(nullptr)},
      {"pathKind", PathKindFrom(outcome.transport)},
      {"firstFrameMs", figures.firstFrameSeconds
                           ? nlohmann::json(int64_t(*figures.firstFrameSeconds * 1000))
                           : nlohmann::json(nullptr)},
      {"framesDecoded", figures.decoded},
      {"framesPresented", figures.presented},
      {"framesSuperseded", figures.superseded},
      {"framesNotDrawn", figures.notDrawn},
      {"framesDiscarded", figures.discarded},
      {"framesWaiting", figures.waiting},
      {"decodeFailures", figures.decodeFailures},
      {"framesSkippedUnseen", figures.skippedUnseen}};
  if (!outcome.failureCode.empty())
    j["failureCode"] = outcome.failureCode;
  if (!outcome.screenshot.empty())
    j["screenshot"] = outcome.screenshot;
  if (!outcome.screenshotError.empty())
    j["screenshotError"] = outcome.screenshotError;
  return j;
}

bool WriteRunReport(const std::string& path, const nlohmann::json& report) {
  const std::string temp = path + ".partial";
  {
    // The inner scope closes the stream before the rename, and the explicit flush brings a write
    // error to light while the old report is still in place.
    std::ofstream out(temp, std::ios::trunc);
    if (!out)
      return false;
    out << Platform::JsonText(report, 2) << "\n";
    if (!out.flush())
      return false;
  }
  return std::rename(temp.c_str(), path.c_str()) == 0;
}

} // namespace Quorvane::Entry
