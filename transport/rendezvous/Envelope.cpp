/*
 * Writes and reads the map that wraps a rendezvous message. Writing puts the pairs v, t, id, tr
 * and p in that fixed order around a payload that is already encoded. Reading decodes the whole
 * frame first and then picks fields by key, so their order does not matter there. One name table
 * serves both directions.
 */
#include "transport/rendezvous/Envelope.h"

#include <array>

#include "transport/base/Ulid.h"

namespace Quorvane::Transport::Rendezvous {
namespace {

// The position is the numeric value of RendezvousMessageType: entry 4 is "client.hello", as
// client_hello is 4. A new type needs the same place in both.
constexpr std::array<const char*, 16> kTypeNames = {
    "unknown",          "host.hello",      "host.hello.ok",   "heartbeat",
    "client.hello",     "client.hello.ok", "session.attach",  "session.attach.ok",
    "session.incoming", "candidates",      "peer.candidates", "session.result",
    "session.close",    "resume",          "machines.query",  "error",
};

} // namespace

const char* MessageTypeName(uint32_t type) {
  return type < kTypeNames.size() ? kTypeNames[type] : "unknown";
}

RendezvousMessageType ParseMessageType(std::string_view text) {
  // Starts at 1, so the text "unknown" matches nothing and falls through to the same result as any
  // other stranger.
  for (size_t i = 1; i < kTypeNames.size(); ++i) {
    if (text == kTypeNames[i])
      return static_cast<RendezvousMessageType>(i);
  }
  return RendezvousMessageType::unknown;
}

std::vector<uint8_t> EncodeEnvelope(uint32_t type, std::string_view id, std::string_view trace,
                                    const std::vector<uint8_t>& payload) {
  // Declared outside the if because id is only a view and points into it until the end.
  std::string freshId;
  if (id.empty()) {
    freshId = NewUlid();
    id = freshId;
  }
  std::vector<uint8_t> out;
  // Reserved whole: a buffer that grew would leave the payload's first copy behind, freed unwiped.
  out.reserve(64 + id.size() + trace.size() + payload.size());
  // 0xA0 plus five pairs; a sixth pair would have to change this byte and fit within the 64 spare
  // bytes reserved above.
  out.push_back(0xA5);
  CborWriteText(out, "v");
  out.push_back(0x01);
  CborWriteText(out, "t");
  CborWriteText(out, MessageTypeName(type));
  CborWriteText(out, "id");
  CborWriteText(out, id);
  CborWriteText(out, "tr");
  CborWriteText(out, trace);
  CborWriteText(out, "p");
  if (payload.empty()) {
    out.push_back(0xA0);
  } else {
    // Copied unchecked: the payload must be exactly one encoded item, or the map around it breaks.
    out.insert(out.end(), payload.begin(), payload.end());
  }
  return out;
}

Result<RendezvousEnvelope> DecodeEnvelope(const uint8_t* data, size_t length) {
  if (length > kMaxEnvelopeBytes) {
    return Status(ErrorCode::frame_too_large, "control frame over 64 KiB");
  }
  CborValue root;
  // Whatever is left of the frame when this returns (all of it when the envelope is refused) is
  // wiped: a reply's payload carries keys, secrets and tickets.
  struct Wipe {
    // The guard is declared after root, so it is destroyed first and its reference is still valid.
    CborValue& value;
    ~Wipe() { CborWipe(value); }
  } wipe{root};
  size_t position = 0;
  if (!CborDecodeItem(data, length, position, root, 0) || root.kind != CborKind::Map) {
    return Status(ErrorCode::internal, "control frame is not a cbor map");
  }
  RendezvousEnvelope envelope;
  uint64_t version = 0;
  if (CborFindUint(root, "v", version))
    envelope.version = static_cast<uint8_t>(version);
  CborFindText(root, "id", envelope.id);
  CborFindText(root, "tr", envelope.trace);
  if (!CborFindText(root, "t", envelope.typeName)) {
    return Status(ErrorCode::unknown_type, "envelope has no message type");
  }
  envelope.type = ParseMessageType(envelope.typeName);
  if (envelope.type == RendezvousMessageType::unknown) {
    return Status(ErrorCode::unknown_type, "unknown message type " + envelope.typeName);
  }
  // Takes the first "p". Moving it out keeps it from the wipe, so the caller now holds whatever
  // secrets it contains. Without a "p" the payload keeps its default.
  for (auto& pair : root.map) {
    if (pair.first == "p") {
      envelope.payload = std::move(pair.second);
      break;
    }
  }
  return envelope;
}

} // namespace Quorvane::Transport::Rendezvous
