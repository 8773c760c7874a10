#pragma once
// The app log for lines whose number something outside the program decides: the transport's
// lines (a relay's or a rendezvous' packets), the stream link's and the session's lines (the
// machine's messages), the decoders' (the machine's pictures), the audio player's and the
// clipboard's. They pass one rate limit, so a peer that floods costs a few lines and a summary
// every few seconds (LogRateLimit), not the disk.
//
// Threads: any.

#include "app/logging/CSLevel.h"
#include "app/logging/LogRateLimit.h"

#include <optional>
#include <string_view>

namespace Quorvane::Entry {

// The process's limit, over the system clock; made on first use, never destroyed (the transport
// logs until the process ends).
Logging::LogRateLimit& PeerLogLimit();
void PeerLog(std::string_view line, std::optional<CSLevel> level = std::nullopt,
             bool verbose = false);
// Writes the counts still held back (at shutdown).
void FlushPeerLog();

} // namespace Quorvane::Entry
