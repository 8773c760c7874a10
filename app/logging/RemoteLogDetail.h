#pragma once

// What the parts of RemoteLog in separate files share (intake and schedule, upload, spool).
// Private to app/logging.

#include "app/logging/RemoteLog.h"

#include <cstdint>
#include <string>

namespace Quorvane::Logging::RemoteLogDetail {

// The bearer token only ever goes to an https address.
bool IsHttps(const std::string& url);

// The line that stands for `count` lines lost; tail says how.
RemoteLogEntry LossEntry(double now, int64_t count, const char* tail);
inline constexpr const char* kRingLossTail = "— the ring filled faster than they could be shipped";
inline constexpr const char* kSpoolLossTail = "before they could be spooled";

} // namespace Quorvane::Logging::RemoteLogDetail
