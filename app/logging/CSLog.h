#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace Quorvane {

// Syslog severities, also the GELF level numbers.
enum class CSLevel : int { error = 3, warning = 4, notice = 5, info = 6, debug = 7 };

std::optional<CSLevel> CSLevelFromInt(int value);
const char* CSLevelName(CSLevel level);

// The application's one log writer. Callable from any thread; never blocks on I/O.
class CSLog {
public:
  static CSLog& Shared();

  // No level: inferred from keywords. Verbose lines ship only where their category allows.
  void Write(std::string_view message, std::optional<CSLevel> level = std::nullopt,
             bool verbose = false);
  // Local only (standard error and the file), never shipped: the remote log's own status lines.
  void DebugLocal(std::string_view message);
  static CSLevel InferLevel(std::string_view message);

  const std::string& LogFilePath() const { return logFilePath_; }

private:
  CSLog();
  std::string logFilePath_;
};

} // namespace Quorvane
