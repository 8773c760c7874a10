#pragma once
// The session's connection state, one record for every layer that shows or acts on it: the
// session controller publishes it, the shell's pages and the program's views read it. It sits in
// a folder of its own, below both the shell and the session, so that the shell, which is built
// and tested without the session controller, needs nothing of it but this record.
//
// Threads: a value type.

namespace Quorvane::Stream {

struct ConnectionState {
  enum class Kind { reconnecting, disconnected, connecting, connected };
  Kind kind = Kind::disconnected;
  int attempt = 0; // reconnecting only
  static ConnectionState Reconnecting(int attempt) { return {Kind::reconnecting, attempt}; }
  // The attempt counts only while reconnecting: any other state is the same state whatever it
  // holds, so a watcher is not told of a change nobody can see.
  bool operator==(const ConnectionState& other) const {
    return kind == other.kind && (kind != Kind::reconnecting || attempt == other.attempt);
  }
};

} // namespace Quorvane::Stream
