#pragma once
// Where the session's link stands: connecting, connected, reconnecting (with the attempt) or
// disconnected. The session controller publishes it on an observable of its own.
//
// Threads: a plain value.

#include <string>

namespace Quorvane::Stream {

struct ConnectionState {
  enum class Kind { reconnecting, disconnected, connecting, connected };
  Kind kind = Kind::disconnected;
  int attempt = 0; // reconnecting only
  static ConnectionState Reconnecting(int attempt) { return {Kind::reconnecting, attempt}; }
  bool operator==(const ConnectionState& other) const {
    return kind == other.kind && (kind != Kind::reconnecting || attempt == other.attempt);
  }
};
std::string ConnectionStateText(const ConnectionState& state);

} // namespace Quorvane::Stream
