#pragma once
// Every rendezvous message is one envelope: a CBOR map of version, type name, message id, trace
// id and payload.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "transport/base/Status.h"
#include "transport/rendezvous/Cbor.h"

namespace Quorvane::Transport::Rendezvous {

inline constexpr size_t kMaxEnvelopeBytes = 65536;

enum class RendezvousMessageType : uint8_t {
  unknown = 0,
  host_hello = 1,
  host_hello_ok = 2,
  heartbeat = 3,
  client_hello = 4,
  client_hello_ok = 5,
  session_attach = 6,
  session_attach_ok = 7,
  session_incoming = 8,
  candidates = 9,
  peer_candidates = 10,
  session_result = 11,
  session_close = 12,
  resume = 13,
  machines_query = 14,
  error = 15,
};

struct RendezvousEnvelope {
  uint8_t version = 1;
  RendezvousMessageType type = RendezvousMessageType::unknown;
  std::string typeName;
  std::string id;
  std::string trace;
  CborValue payload;
};

// "unknown" for numbers above 15.
const char* MessageTypeName(uint32_t type);
inline const char* MessageTypeName(RendezvousMessageType type) {
  return MessageTypeName(static_cast<uint32_t>(type));
}
// Exact, case-sensitive; unknown for anything else, "unknown" included.
RendezvousMessageType ParseMessageType(std::string_view text);

// An empty id is replaced by a fresh message id; an empty payload is written as an empty map.
std::vector<uint8_t> EncodeEnvelope(uint32_t type, std::string_view id, std::string_view trace,
                                    const std::vector<uint8_t>& payload);
inline std::vector<uint8_t> EncodeEnvelope(RendezvousMessageType type, std::string_view id,
                                           std::string_view trace,
                                           const std::vector<uint8_t>& payload) {
  return EncodeEnvelope(static_cast<uint32_t>(type), id, trace, payload);
}
Result<RendezvousEnvelope> DecodeEnvelope(const uint8_t* data, size_t length);

} // namespace Quorvane::Transport::Rendezvous
