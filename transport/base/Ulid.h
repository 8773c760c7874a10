#pragma once

#include <array>
#include <cstdint>
#include <string>

namespace Quorvane::Transport::Rendezvous {

// 26-character id: 48-bit millisecond wall time then ten random bytes, Crockford base32. Sorts by
// creation time to the millisecond. Never fails: without randomness it falls back to time bits.
std::string NewUlid();
// Text form of a 16-byte rendezvous session id.
std::string SessionIdText(const uint8_t id[16]);
inline std::string SessionIdText(const std::array<uint8_t, 16>& id) {
  return SessionIdText(id.data());
}

} // namespace Quorvane::Transport::Rendezvous
