/*
 * Provides a log sink that looks up the shared CSLog for each line.
 */
#include "app/channels/InputTypes.h"
#include "app/logging/CSLog.h"

namespace Quorvane::Channels {

LogSink AppLogSink() {
  return [](const std::string& line) { CSLog::Shared().Write(line); };
}

} // namespace Quorvane::Channels
