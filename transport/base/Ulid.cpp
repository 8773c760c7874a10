/*
 * Builds 26-character ids from 16 bytes, either fresh ones with the time in front or a session id
 * given by the caller.
 */
#include "transport/base/Ulid.h"

#include "transport/base/Clock.h"
#include "transport/base/Encoding.h"
#include "transport/crypto/Crypto.h"

namespace Quorvane::Transport::Rendezvous {

std::string NewUlid() {
  uint8_t bytes[16];
  uint64_t ms = SystemNowMicros() / 1000;
  // Most significant byte first, so byte order follows time: the shifts run 40, 32, down to 0.
  for (int i = 0; i < 6; ++i)
    bytes[i] = static_cast<uint8_t>(ms >> (8 * (5 - i)));
  if (!Crypto::RandomBytes(bytes + 6, 10)) {
    for (int i = 6; i < 16; ++i)
      bytes[i] = static_cast<uint8_t>(ms >> (i % 8));
  }
  return Encoding::CrockfordBase32Encode(bytes, 16).substr(0, 26);
}

std::string SessionIdText(const uint8_t id[16]) {
  return Encoding::CrockfordBase32Encode(id, 16).substr(0, 26);
}

} // namespace Quorvane::Transport::Rendezvous
