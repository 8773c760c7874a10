#pragma once
// How the session controller words a connection state in its log.
//
// Threads: a plain function of a value.

#include "app/connection/ConnectionState.h"

#include <string>

namespace Quorvane::Stream {

std::string ConnectionStateText(const ConnectionState& state);

} // namespace Quorvane::Stream
