/*
 * Tests the frame writer, the incremental reader and the upgrade helpers against each other and
 * against RFC 6455 examples. Most streams are built with Frame and fed to a WsReader, either whole
 * or a byte at a time through FeedBytewise, and the events or the failure are then compared. The
 * size-limit cases stop right after a header, which shows that the refusal doesn't wait for the
 * payload. The handshake cases work on plain strings without a connection.
 */
#include "transport/rendezvous/WebSocket.h"

#include <gtest/gtest.h>

#include "transport/base/Encoding.h"

namespace Quorvane::Transport::Rendezvous {
namespace {

using Bytes = std::vector<uint8_t>;
// The masking key of the RFC 6455 example, so the masked "Hello" below can be compared with the
// published bytes.
const uint8_t kKey[4] = {0x37, 0xFA, 0x21, 0x3D};

// A null key gives an unmasked frame, which only a reader built without requireMask accepts.
Bytes Frame(uint8_t opcode, const Bytes& payload, bool fin = true, const uint8_t* key = nullptr) {
  Bytes out;
  AppendWsFrame(out, opcode, payload.data(), payload.size(), key, fin);
  return out;
}

// Feeds the bytes one at a time so that every header and payload split is exercised.
std::vector<WsEvent> FeedBytewise(WsReader& reader, const Bytes& bytes) {
  std::vector<WsEvent> events;
  // The inner loop drains the reader after every byte, so events are collected in the order their
  // last byte arrives.
  for (uint8_t b : bytes) {
    reader.Append(&b, 1);
    WsEvent e;
    while (reader.Next(e))
      events.push_back(e);
  }
  return events;
}

TEST(WebSocketTest, ClientFramesUseTheShortestLengthAndAMask) {
  const struct {
    size_t length;
    // Two bytes, the extended length if there is one, and the key: 2 + 4 = 6 up to 125, 2 + 2 + 4
    // = 8 up to 65535, and 2 + 8 + 4 = 14 from 65536. The lengths sit on both sides of each
    // switch.
    size_t header; // with the 4 key bytes
  } cases[] = {{0, 6}, {125, 6}, {126, 8}, {65535, 8}, {65536, 14}};
  for (const auto& c : cases) {
    const Bytes payload(c.length, 0x5A);
    const Bytes frame = Frame(kWsBinary, payload, true, kKey);
    ASSERT_EQ(frame.size(), c.header + c.length) << c.length;
    // 0x82 is FIN (0x80) with the binary opcode 2.
    EXPECT_EQ(frame[0], 0x82);
    EXPECT_EQ(frame[1] & 0x80, 0x80);
    // The strict reader accepts only masked frames, so the round trip also checks the mask bit and
    // the unmasking.
    WsReader reader(true);
    reader.Append(frame.data(), frame.size());
    WsEvent e;
    ASSERT_TRUE(reader.Next(e)) << c.length;
    EXPECT_EQ(e.payload, payload);
  }
  // RFC 6455 5.7: a masked "Hello".
  const Bytes hello = Frame(kWsText, {'H', 'e', 'l', 'l', 'o'}, true, kKey);
  // 81 is FIN with text, 85 the mask bit with length 5, then come the four key bytes. The first
  // payload byte is 'H' 0x48 ^ 0x37 = 0x7f, and the fifth uses the first key byte again.
  EXPECT_EQ(Encoding::HexEncode(hello), "818537fa213d7f9f4d5158");
  // The pong to a ping of "abc".
  const Bytes pong = Frame(kWsPong, {'a', 'b', 'c'}, true, kKey);
  EXPECT_EQ(Encoding::HexEncode(pong),
            "8a8337fa213d" + Encoding::HexEncode(Bytes{'a' ^ 0x37, 'b' ^ 0xFA, 'c' ^ 0x21}));
}

TEST(WebSocketTest, ReassemblesFragmentsAndPassesControlFramesBetween) {
  // Only the middle fragment is masked, so the lenient reader must judge masking frame by frame.
  Bytes stream = Frame(kWsBinary, {1, 2}, false);
  const Bytes ping = Frame(kWsPing, {'p'});
  const Bytes middle = Frame(kWsContinuation, {3}, false, kKey);
  const Bytes last = Frame(kWsContinuation, {4, 5});
  const Bytes text = Frame(kWsText, {'t'});
  for (const Bytes* part : {&ping, &middle, &last, &text}) {
    stream.insert(stream.end(), part->begin(), part->end());
  }
  WsReader reader;
  const auto events = FeedBytewise(reader, stream);
  // The ping comes out first although the message began before it, because the message is complete
  // only with its last fragment.
  ASSERT_EQ(events.size(), 3u);
  EXPECT_EQ(events[0].kind, WsEvent::Kind::ping);
  EXPECT_EQ(events[1].kind, WsEvent::Kind::message);
  EXPECT_EQ(events[1].payload, (Bytes{1, 2, 3, 4, 5}));
  EXPECT_EQ(events[2].payload, (Bytes{'t'}));
  EXPECT_FALSE(reader.Failed());

  // A new data frame drops a message in progress; reserved opcodes are skipped.
  Bytes restart = Frame(kWsBinary, {9}, false);
  const Bytes reserved = Frame(3, {1});
  const Bytes fresh = Frame(kWsBinary, {7});
  restart.insert(restart.end(), reserved.begin(), reserved.end());
  restart.insert(restart.end(), fresh.begin(), fresh.end());
  WsReader second;
  const auto more = FeedBytewise(second, restart);
  // The 9 is lost with its unfinished message, and the reserved frame between them yields no
  // event, so only the 7 remains.
  ASSERT_EQ(more.size(), 1u);
  EXPECT_EQ(more[0].payload, (Bytes{7}));
}

TEST(WebSocketTest, EnforcesSizeLimitsAsBytesArrive) {
  // Exactly 64 KiB reassembled is fine.
  {
    Bytes stream = Frame(kWsBinary, Bytes(40000, 1), false);
    // 65536 - 40000 = 25536 bytes, which brings the total exactly to the limit.
    const Bytes rest = Frame(kWsContinuation, Bytes(65536 - 40000, 2));
    stream.insert(stream.end(), rest.begin(), rest.end());
    WsReader reader;
    reader.Append(stream.data(), stream.size());
    WsEvent e;
    ASSERT_TRUE(reader.Next(e));
    EXPECT_EQ(e.payload.size(), 65536u);
  }
  // One byte more fails as soon as the continuation header is seen, before its payload.
  {
    Bytes stream = Frame(kWsBinary, Bytes(40000, 1), false);
    const Bytes rest = Frame(kWsContinuation, Bytes(65537 - 40000, 2));
    // 25537 needs the 2-byte length form, so an unmasked header is 4 bytes and no payload byte is
    // fed. 40000 + 25537 = 65537 is one over the limit.
    stream.insert(stream.end(), rest.begin(), rest.begin() + 4);
    WsReader reader;
    reader.Append(stream.data(), stream.size());
    WsEvent e;
    EXPECT_FALSE(reader.Next(e));
    EXPECT_TRUE(reader.Failed());
    EXPECT_EQ(reader.Failure().code, ErrorCode::frame_too_large);
  }
  // The first length is 0x10001 = 65537, and the second has its top bit set, so it would overflow
  // any sum made before the limit check. 0x89 is a ping with FIN, while 0x09 is the same opcode
  // without it.
  const struct {
    Bytes header;
    ErrorCode code;
  } refused[] = {
      // A 64-bit length above 64 KiB, refused before any payload.
      {{0x82, 127, 0, 0, 0, 0, 0, 1, 0, 1}, ErrorCode::frame_too_large},
      {{0x82, 127, 0x80, 0, 0, 0, 0, 0, 0, 0}, ErrorCode::frame_too_large},
      // A ping longer than 125 bytes (whose pong could not be written) and a fragmented ping.
      {{0x89, 126, 0, 126}, ErrorCode::frame_too_large},
      {{0x09, 1, 'x'}, ErrorCode::internal},
  };
  for (const auto& c : refused) {
    WsReader reader;
    reader.Append(c.header.data(), c.header.size());
    WsEvent e;
    EXPECT_FALSE(reader.Next(e));
    EXPECT_TRUE(reader.Failed()) << Encoding::HexEncode(c.header);
    EXPECT_EQ(reader.Failure().code, c.code);
    // Nothing more comes out after a failure.
    const Bytes good = Frame(kWsBinary, {1});
    // Append ignores bytes once the reader has failed, so even a valid frame can't revive it.
    reader.Append(good.data(), good.size());
    EXPECT_FALSE(reader.Next(e));
  }
}

TEST(WebSocketTest, ServerSideRequiresMaskedFrames) {
  // The same bytes go to both readers, so the difference comes from requireMask alone.
  const Bytes unmasked = Frame(kWsBinary, {1});
  WsReader strict(true);
  strict.Append(unmasked.data(), unmasked.size());
  WsEvent e;
  EXPECT_FALSE(strict.Next(e));
  EXPECT_TRUE(strict.Failed());
  WsReader lenient;
  lenient.Append(unmasked.data(), unmasked.size());
  EXPECT_TRUE(lenient.Next(e));
}

TEST(WebSocketTest, UpgradeRequestAndResponse) {
  // RFC 6455 1.3.
  EXPECT_EQ(WsAcceptValue("dGhlIHNhbXBsZSBub25jZQ=="), "s3pPLMBiTxaQ9kYGzzhZRbK+xOo=");
  EXPECT_EQ(WsHostHeader("rv1", 443), "rv1:443");
  EXPECT_EQ(WsHostHeader("::1", 8443), "[::1]:8443");
  EXPECT_EQ(BuildUpgradeRequest("/ws", "rv1:443", "KEY", ""),
            "GET /ws HTTP/1.1\r\nHost: rv1:443\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
            "Sec-WebSocket-Key: KEY\r\nSec-WebSocket-Version: 13\r\n"
            "Sec-WebSocket-Protocol: qsb.v1\r\nX-QSB-Trace: \r\n\r\n");

  const std::string accept = WsAcceptValue("k");
  // These cover free reason text, name case, padding with spaces and tabs, and a wrong accept line
  // ahead of the right one. Among the refusals, a value with one extra character fails, and an
  // accept line after the empty line doesn't count because parsing stops there.
  const struct {
    std::string head;
    ErrorCode code;
    const char* detail;
  } cases[] = {
      {"HTTP/1.1 101 Whatever\r\nSec-WebSocket-Accept: " + accept + "\r\n\r\n", ErrorCode::ok, ""},
      {"HTTP/1.1 101\r\nsec-websocket-ACCEPT:  \t" + accept + " \r\n\r\n", ErrorCode::ok, ""},
      {"HTTP/1.1 101 x\r\nSec-WebSocket-Accept: nope\r\nSec-WebSocket-Accept: " + accept +
           "\r\n\r\n",
       ErrorCode::ok, ""},
      {"HTTP/1.0 101 x\r\nSec-WebSocket-Accept: " + accept + "\r\n\r\n", ErrorCode::network,
       "websocket upgrade refused"},
      {"HTTP/1.1 403 Forbidden\r\n\r\n", ErrorCode::network, "websocket upgrade refused"},
      {"HTTP/1.1 101 x\r\nSec-WebSocket-Accept: " + accept + "x\r\n\r\n", ErrorCode::network,
       "websocket accept token mismatch"},
      {"HTTP/1.1 101 x\r\n\r\nSec-WebSocket-Accept: " + accept + "\r\n\r\n", ErrorCode::network,
       "websocket accept token mismatch"},
  };
  for (const auto& c : cases) {
    const Status status = CheckUpgradeResponse(c.head, accept);
    EXPECT_EQ(status.code, c.code) << c.head;
    EXPECT_EQ(status.detail, c.detail) << c.head;
  }
  const std::string head = "HTTP/1.1 101\r\n\r\nrest";
  // The status line has 12 characters and the two line ends add 4, giving 16; the "rest" after
  // them is not counted. With 15 bytes the final LF is missing, so the result is 0.
  EXPECT_EQ(FindHeaderEnd(reinterpret_cast<const uint8_t*>(head.data()), head.size()), 16u);
  EXPECT_EQ(FindHeaderEnd(reinterpret_cast<const uint8_t*>(head.data()), 15), 0u);
}

} // namespace
} // namespace Quorvane::Transport::Rendezvous
