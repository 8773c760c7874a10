#pragma once
// A fault for tests: libsoup starting a send or a body read and never calling back, not even
// after the exchange is cancelled (seen in a long session: the client's wait never ended).
// Linked into a test program, this stands in for libsoup's two entry points the client uses.
// While a point is stalled, a call there is held back, unstarted. Held calls are started for real,
// on the thread that made them with the context that was its default then, when that thread next
// makes such a call with nothing stalled, or when it ends; so a callback can still arrive long
// after the request gave up, as it may in the field.

#include <cstddef>

namespace Quorvane::Platform::Testing {

enum class SoupStallPoint { none, send, read };

// Process-wide; any thread.
void StallSoup(SoupStallPoint point);
// Calls held back so far, released or not.
size_t SoupCallsHeld();

} // namespace Quorvane::Platform::Testing
