#pragma once

// What the message records and the message bodies, kept in separate files, share. Private to
// app/stream.

#include "wire/StreamMessages.h"

#include <span>

namespace Quorvane::Stream::StreamMessagesDetail {

// A 10-byte monitor entry (no refresh rate) or a 12-byte one; the caller has checked the size.
QuorvaneMonitorDesc LoadMonitorDesc(std::span<const uint8_t> b, bool withRefresh);

} // namespace Quorvane::Stream::StreamMessagesDetail
