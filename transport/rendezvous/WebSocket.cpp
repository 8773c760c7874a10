/*
 * Writes and reads WebSocket frames and builds and checks the HTTP upgrade that comes before them.
 * AppendWsFrame is stateless, while WsReader keeps state between calls: Append adds raw bytes, and
 * Next is called until it returns false, parsing one frame per pass from offset_. Data frames
 * gather in message_ until one carries FIN; control frames are handed out at once. The first
 * refused frame sets failure_, after which both calls do nothing. In the handshake, FindHeaderEnd
 * locates the end of a head, and CheckUpgradeResponse looks in its parsed lines for the value
 * WsAcceptValue computes.
 */
#include "transport/rendezvous/WebSocket.h"

#include <algorithm>
#include <cstring>

#include "transport/crypto/Base64.h"
#include "transport/crypto/Crypto.h"

namespace Quorvane::Transport::Rendezvous {
namespace {

std::string_view TrimSpaceTab(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t'))
    text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t'))
    text.remove_suffix(1);
  return text;
}

} // namespace

// payload must not point into out, because the header bytes pushed first may reallocate it.
void AppendWsFrame(std::vector<uint8_t>& out, uint8_t opcode, const uint8_t* payload, size_t length,
                   const uint8_t* maskKey, bool fin) {
  out.push_back(static_cast<uint8_t>((fin ? 0x80 : 0x00) | (opcode & 0x0F)));
  const uint8_t mask = maskKey != nullptr ? 0x80 : 0x00;
  // The 7-bit field holds lengths up to 125 itself; 126 and 127 mark a 2-byte or an 8-byte length
  // that follows. A length of 126 is therefore written as 126, 0, 126.
  if (length <= 125) {
    out.push_back(static_cast<uint8_t>(mask | length));
  } else if (length <= 0xFFFF) {
    out.push_back(mask | 126);
    out.push_back(static_cast<uint8_t>(length >> 8));
    out.push_back(static_cast<uint8_t>(length));
  } else {
    out.push_back(mask | 127);
    // Most significant byte first: 65536 becomes 0 0 0 0 0 1 0 0. Widening to 64 bits keeps the
    // shift by 56 defined where size_t is narrower.
    for (int i = 7; i >= 0; --i)
      out.push_back(static_cast<uint8_t>(uint64_t{length} >> (8 * i)));
  }
  if (maskKey != nullptr) {
    out.insert(out.end(), maskKey, maskKey + 4);
    const size_t start = out.size();
    out.resize(start + length);
    for (size_t i = 0; i < length; ++i)
      out[start + i] = payload[i] ^ maskKey[i % 4];
  } else if (length != 0) {
    out.insert(out.end(), payload, payload + length);
  }
}

namespace {

// Appends without leaving a copy in freed memory: a buffer that must grow is copied into a new
// one and the old one wiped before it goes.
void AppendWiped(std::vector<uint8_t>& buffer, const uint8_t* data, size_t length) {
  // Growth is done by hand because a vector that reallocates by itself frees its old block
  // unwiped. With size 90, capacity 100 and 20 new bytes, the new block gets 200. data must not
  // point into buffer, whose old block is zeroed before the insert reads data.
  if (buffer.size() + length > buffer.capacity()) {
    std::vector<uint8_t> grown;
    grown.reserve(std::max(buffer.capacity() * 2, buffer.size() + length));
    grown.assign(buffer.begin(), buffer.end());
    Crypto::SecureZero(buffer.data(), buffer.size());
    // After the swap grown owns the zeroed block and frees it at the end of this scope.
    buffer.swap(grown);
  }
  buffer.insert(buffer.end(), data, data + length);
}

// Drops the first `count` bytes, wiping what the move leaves past the new end.
void DropFrontWiped(std::vector<uint8_t>& buffer, size_t count) {
  // count must not exceed the buffer's size, or this subtraction wraps.
  const size_t rest = buffer.size() - count;
  std::memmove(buffer.data(), buffer.data() + count, rest);
  Crypto::SecureZero(buffer.data() + rest, count);
  buffer.resize(rest);
}

} // namespace

WsReader::~WsReader() {
  Crypto::SecureZero(buffer_.data(), buffer_.size());
  Crypto::SecureZero(message_.data(), message_.size());
}

void WsReader::Append(const uint8_t* data, size_t length) {
  if (Failed() || length == 0)
    return;
  // Reuse the buffer: drop what was consumed before it grows.
  if (offset_ != 0 && (offset_ == buffer_.size() || offset_ > 65536)) {
    DropFrontWiped(buffer_, offset_);
    offset_ = 0;
  }
  AppendWiped(buffer_, data, length);
}

bool WsReader::Next(WsEvent& event) {
  while (!Failed()) {
    const uint8_t* p = buffer_.data() + offset_;
    const size_t available = buffer_.size() - offset_;
    // Nothing is consumed until a frame is complete. Each early return for missing bytes leaves
    // offset_ alone, and the next call parses the same header again.
    if (available < 2)
      return false;
    const bool fin = (p[0] & 0x80) != 0;
    const uint8_t opcode = p[0] & 0x0F;
    const bool masked = (p[1] & 0x80) != 0;
    const uint8_t code = p[1] & 0x7F;
    size_t header = 2;
    uint64_t length = code;
    if (code == 126) {
      if (available < 4)
        return false;
      // Network byte order: the bytes 1 and 0 give 256.
      length = (uint64_t{p[2]} << 8) | p[3];
      header = 4;
    } else if (code == 127) {
      if (available < 10)
        return false;
      length = 0;
      for (int i = 0; i < 8; ++i)
        length = (length << 8) | p[2 + i];
      header = 10;
    }
    const bool control = opcode >= 8;
    if (control && (length > kMaxWsControlPayload || !fin)) {
      // RFC 6455 limits control frames to 125 bytes and forbids fragmenting them.
      failure_ = length > kMaxWsControlPayload
                     ? Status(ErrorCode::frame_too_large, "control frame payload over 125 bytes")
                     : Status(ErrorCode::internal, "fragmented control frame");
      return false;
    }
    // This has to come before the sums below: a 64-bit length near the maximum would wrap them and
    // make a huge frame look complete.
    if (length > kMaxWsMessage) {
      failure_ = Status(ErrorCode::frame_too_large, "control frame over 64 KiB");
      return false;
    }
    // Fragments count together: with 40000 bytes held, a continuation of 25537 is refused from its
    // header alone. A new text or binary frame is exempt because it replaces what message_ holds.
    if (opcode == kWsContinuation && inMessage_ && message_.size() + length > kMaxWsMessage) {
      failure_ = Status(ErrorCode::frame_too_large, "control frame over 64 KiB");
      return false;
    }
    if (requireMask_ && !masked) {
      failure_ = Status(ErrorCode::internal, "unmasked frame from a client");
      return false;
    }
    const size_t keyBytes = masked ? 4 : 0;
    if (available < header + keyBytes + length)
      return false;
    const uint8_t* key = p + header;
    const uint8_t* payload = key + keyBytes;
    const size_t n = static_cast<size_t>(length);
    // offset_ moves on before the wipe, so the start of the frame is kept for it.
    const size_t frameAt = offset_;
    offset_ += header + keyBytes + n;

    // The payload is copied out and unmasked before the wipe below, which also clears the key that
    // key points at.
    std::vector<uint8_t> data(payload, payload + n);
    if (masked) {
      for (size_t i = 0; i < n; ++i)
        data[i] ^= key[i % 4];
    }
    // The frame is consumed: its bytes (a reply's keys, secrets and tickets) do not wait in the
    // buffer for the next read, which may be long in coming.
    Crypto::SecureZero(buffer_.data() + frameAt, header + keyBytes + n);
    switch (opcode) {
    case kWsContinuation:
    case kWsText:
    case kWsBinary:
      if (opcode == kWsContinuation) {
        AppendWiped(message_, data.data(), data.size());
        Crypto::SecureZero(data.data(), data.size());
      } else {
        // The move assignment releases the old block, so its contents are wiped first.
        Crypto::SecureZero(message_.data(), message_.size());
        message_ = std::move(data); // a message in progress is dropped
      }
      // Control frames touch neither inMessage_ nor message_, which lets them arrive between two
      // fragments without disturbing the message.
      inMessage_ = true;
      if (!fin)
        break;
      event.kind = WsEvent::Kind::message;
      event.payload = std::move(message_);
      // A moved-from vector has no guaranteed contents; clearing it makes the next message start
      // empty.
      message_.clear();
      inMessage_ = false;
      return true;
    case kWsClose:
      event.kind = WsEvent::Kind::close;
      event.payload = std::move(data);
      return true;
    case kWsPing:
      event.kind = WsEvent::Kind::ping;
      event.payload = std::move(data);
      return true;
    case kWsPong:
      event.kind = WsEvent::Kind::pong;
      event.payload = std::move(data);
      return true;
    // The break leaves only the switch, so the loop goes on to the next buffered frame.
    default: // reserved opcodes are ignored
      break;
    }
  }
  return false;
}

std::string WsAcceptValue(std::string_view keyText) {
  // The key is hashed as the Base64 text that was sent, not decoded first.
  std::string input(keyText);
  input += "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
  uint8_t digest[Crypto::kSha1Size];
  Crypto::Sha1(reinterpret_cast<const uint8_t*>(input.data()), input.size(), digest);
  return Encoding::Base64Encode(digest, sizeof digest);
}

std::string WsHostHeader(std::string_view host, uint16_t port) {
  std::string out;
  // A colon means an IPv6 literal, whose own colons would run into the port: "::1" and 8443 give
  // "[::1]:8443". The host must come without brackets, since they are added here.
  if (host.find(':') != std::string_view::npos) {
    out = "[" + std::string(host) + "]";
  } else {
    out = std::string(host);
  }
  return out + ":" + std::to_string(port);
}

std::string BuildUpgradeRequest(std::string_view path, std::string_view hostHeader,
                                std::string_view keyText, std::string_view traceId) {
  // The arguments are inserted verbatim, so none may contain a line break. An empty traceId still
  // produces its header line.
  std::string request;
  request += "GET " + std::string(path) + " HTTP/1.1\r\n";
  request += "Host: " + std::string(hostHeader) + "\r\n";
  request += "Upgrade: websocket\r\n";
  request += "Connection: Upgrade\r\n";
  request += "Sec-WebSocket-Key: " + std::string(keyText) + "\r\n";
  request += "Sec-WebSocket-Version: 13\r\n";
  request += std::string("Sec-WebSocket-Protocol: ") + kWsSubprotocol + "\r\n";
  request += "X-QSB-Trace: " + std::string(traceId) + "\r\n";
  request += "\r\n";
  return request;
}

size_t FindHeaderEnd(const uint8_t* data, size_t length) {
  // Starts at the fourth byte, the earliest place the sequence can end, so a found position is at
  // least 4 and 0 stays free to mean not found.
  for (size_t i = 3; i < length; ++i) {
    if (data[i - 3] == '\r' && data[i - 2] == '\n' && data[i - 1] == '\r' && data[i] == '\n') {
      return i + 1;
    }
  }
  return 0;
}

std::vector<std::pair<std::string, std::string>> ParseHeaderLines(std::string_view head) {
  std::vector<std::pair<std::string, std::string>> out;
  size_t position = head.find("\r\n");
  if (position == std::string_view::npos)
    return out;
  position += 2;
  while (position < head.size()) {
    size_t end = head.find("\r\n", position);
    if (end == std::string_view::npos)
      end = head.size();
    std::string_view line = head.substr(position, end - position);
    // When the last line has no CR LF, this lands past the end of head and stops the loop.
    position = end + 2;
    if (line.empty())
      break;
    // Only the first colon splits, so a value such as "rv1:443" stays whole. Lines without a colon
    // are skipped, and repeated names are each kept.
    const size_t colon = line.find(':');
    if (colon == std::string_view::npos)
      continue;
    std::string name(TrimSpaceTab(line.substr(0, colon)));
    for (char& c : name) {
      if (c >= 'A' && c <= 'Z')
        c = static_cast<char>(c - 'A' + 'a');
    }
    out.emplace_back(std::move(name), std::string(TrimSpaceTab(line.substr(colon + 1))));
  }
  return out;
}

Status CheckUpgradeResponse(std::string_view head, std::string_view expectedAccept) {
  if (!head.starts_with("HTTP/1.1 101")) {
    return Status(ErrorCode::network, "websocket upgrade refused");
  }
  // The scan goes on past a wrong value, so one matching line among several is enough. Names
  // arrive lower-cased, but the value is compared exactly, because case matters in Base64.
  for (const auto& [name, value] : ParseHeaderLines(head)) {
    if (name == "sec-websocket-accept" && value == expectedAccept)
      return Status::Ok();
  }
  return Status(ErrorCode::network, "websocket accept token mismatch");
}

} // namespace Quorvane::Transport::Rendezvous
