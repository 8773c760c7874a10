/*
 * Takes a quit from the refusal check through the session's end to the farewell and termination,
 * with one-way flags so that a repeated request starts nothing twice.
 */
#include "app/entry/QuitPath.h"

namespace Quorvane::Entry {

QuitPath::QuitPath(Environment env) : env_(std::move(env)) {}

bool QuitPath::RequestQuit() {
  // Once the desktop session is ending, refuses is not even called, so no refusal is logged.
  if (!sessionEnding_ && env_.refuses("quit"))
    return false;
  if (quitting_)
    return true;
  // Set before endSession, which may run Leave at once.
  quitting_ = true;
  env_.endSession([this] { Leave(); });
  return true;
}

void QuitPath::Leave() {
  Farewell();
  env_.terminate();
}

void QuitPath::Farewell() {
  if (farewellWritten_)
    return;
  farewellWritten_ = true;
  env_.log(kSeparatorLine);
  env_.log("<<< APP TERMINATE  pid=" + std::to_string(env_.processId));
  env_.log(kSeparatorLine);
  env_.flush();
}

std::vector<std::string> LaunchBannerLines(const std::string& buildTag, int processId,
                                           const std::string& logFilePath) {
  return {kSeparatorLine,
          ">>> APP LAUNCH  QuorvaneStream " + buildTag + "  pid=" + std::to_string(processId),
          "    log file: " + logFilePath};
}

} // namespace Quorvane::Entry
