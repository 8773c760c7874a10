#pragma once

#include <optional>

namespace Quorvane {

// Syslog severities, also the GELF level numbers.
enum class CSLevel : int { error = 3, warning = 4, notice = 5, info = 6, debug = 7 };

std::optional<CSLevel> CSLevelFromInt(int value);
const char* CSLevelName(CSLevel level);

} // namespace Quorvane
