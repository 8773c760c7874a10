#include "app/entry/QuitPath.h"

#include "platform/core/Collaborators.h"

namespace Quorvane::Entry {

namespace {
QuitPath::Environment Checked(QuitPath::Environment env) {
  Platform::RequireCollaborators("quit path", {{"refuses", static_cast<bool>(env.refuses)},
                                               {"log", static_cast<bool>(env.log)},
                                               {"flush", static_cast<bool>(env.flush)},
                                               {"terminate", static_cast<bool>(env.terminate)},
                                               {"endSession", static_cast<bool>(env.endSession)}});
  return env;
}
} // namespace

QuitPath::QuitPath(Environment env) : env_(Checked(std::move(env))) {}

bool QuitPath::RequestQuit() {
  if (!sessionEnding_ && env_.refuses("quit"))
    return false;
  if (quitting_)
    return true;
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
