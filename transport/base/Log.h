#pragma once

namespace Quorvane::Transport::Log {

// (tag, message): both texts valid only during the call. Must be callable from any thread at once.
using Sink = void (*)(const char* tag, const char* message);

// Installing may race with logging on other threads, so the slot is atomic.
void SetSink(Sink sink);
Sink CurrentSink();

// Threads: Write runs on whichever library thread logs (session I/O threads, the rendezvous
// reader, the keeper, the closer, callers' threads) and calls the sink there, at times under a
// library lock, so a sink never calls back into the library; SetSink may run at the same time.

// The library has no levels; filtering is the sink's business.
inline bool Enabled(const char* /*tag*/) {
  return true;
}

// Formats one line (cut to 1023 bytes) and hands it to the sink, or prints
// "[time] [tag] message" to standard error when no sink is installed.
void Write(const char* tag, const char* format, ...) __attribute__((format(printf, 2, 3)));

} // namespace Quorvane::Transport::Log
