#pragma once

#include <cstdint>
#include <deque>
#include <map>

namespace Quorvane::Transport {

// Remembers where each frame written on a connection's streams ends, so that when the connection
// is dropped the session can say how many frames the peer may not have received whole. The
// stream bytes themselves are kept by the connection until acknowledged; this only counts.
//
// Threads: no lock of its own; the session keeps it under its stateMutex_ (I/O thread, and the
// close).
class InFlightLedger {
public:
  void NoteWritten(uint8_t channel, uint64_t length);
  // unacked: the channel stream's bytes not yet acknowledged by the peer. What the transport wrote
  // itself before the application's first frame (the binding proof) is not counted as the
  // application's.
  void Settle(uint8_t channel, uint64_t unacked);
  // The application's bytes the peer has not acknowledged, as of the last Settle of each stream.
  uint64_t ApplicationUnacked() const;

  struct Lost {
    uint64_t frames = 0;
    uint64_t bytes = 0;
  };
  // Frames not acknowledged whole; forgets everything (a new connection starts fresh).
  Lost TakeUnsettled();
  uint64_t OpenFrames() const;

private:
  struct Stream {
    uint64_t written = 0;           // bytes written on this connection's stream
    uint64_t unacked = 0;           // as of the last Settle, plus writes since
    std::deque<uint64_t> frameEnds; // stream offsets where unacknowledged frames end
  };
  std::map<uint8_t, Stream> streams_;
};

} // namespace Quorvane::Transport
