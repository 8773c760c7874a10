#pragma once
// RFC 6455 framing and the opening handshake of the rendezvous connection, shared by the client
// and the lab service.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "transport/base/Status.h"

namespace Quorvane::Transport::Rendezvous {

inline constexpr size_t kMaxWsMessage = 65536;
inline constexpr size_t kMaxWsControlPayload = 125;
inline constexpr const char* kWsSubprotocol = "qsb.v1";

enum WsOpcode : uint8_t {
  kWsContinuation = 0,
  kWsText = 1,
  kWsBinary = 2,
  kWsClose = 8,
  kWsPing = 9,
  kWsPong = 10,
};

// Appends one frame with FIN set (unless fin is false) in the shortest length form; a mask key
// masks the payload, null writes it unmasked.
void AppendWsFrame(std::vector<uint8_t>& out, uint8_t opcode, const uint8_t* payload, size_t length,
                   const uint8_t* maskKey, bool fin = true);

struct WsEvent {
  enum class Kind { message, ping, pong, close } kind = Kind::message;
  std::vector<uint8_t> payload;
};

// Takes bytes in any split and yields whole messages and control frames. Every limit is checked as
// soon as a header or fragment arrives, so an oversized message is refused before it is buffered.
class WsReader {
public:
  // A server must refuse unmasked frames from a client; the client accepts either.
  explicit WsReader(bool requireMask = false) : requireMask_(requireMask) {}
  // The frames carry tokens, tickets and keys: no byte of them is left behind in freed memory.
  ~WsReader();
  WsReader(const WsReader&) = delete;
  WsReader& operator=(const WsReader&) = delete;

  void Append(const uint8_t* data, size_t length);
  // True with an event; false when more bytes are needed or after a failure (failed() tells).
  bool Next(WsEvent& event);
  bool Failed() const { return !failure_.IsOk(); }
  // The refusal that ended the stream (frame_too_large, or internal for a protocol error).
  const Status& Failure() const { return failure_; }
  size_t Buffered() const { return buffer_.size() - offset_; }

private:
  bool requireMask_;
  std::vector<uint8_t> buffer_;
  size_t offset_ = 0;
  std::vector<uint8_t> message_;
  bool inMessage_ = false;
  Status failure_;
};

// Base64 of SHA-1 of the key text and the RFC 6455 GUID.
std::string WsAcceptValue(std::string_view keyText);
// The Host line value: the host bracketed when it holds a ":", then ":" and the port, always.
std::string WsHostHeader(std::string_view host, uint16_t port);
std::string BuildUpgradeRequest(std::string_view path, std::string_view hostHeader,
                                std::string_view keyText, std::string_view traceId);
// Position just past CR LF CR LF, or 0 when the header has not ended yet.
size_t FindHeaderEnd(const uint8_t* data, size_t length);
// Checks a response head (up to and including the empty line): status line and accept value.
Status CheckUpgradeResponse(std::string_view head, std::string_view expectedAccept);

// Header lines of a request or response head after its first line: lower-cased names and trimmed
// values, in order.
std::vector<std::pair<std::string, std::string>> ParseHeaderLines(std::string_view head);

} // namespace Quorvane::Transport::Rendezvous
