/*
 * Holds the envelope format to exact bytes, then sends every message type through EncodeEnvelope
 * and DecodeEnvelope and checks refusals, the size limit and the defaults for absent fields.
 * Inputs that the encoder would not write are put together with the TestCbor builders. The last
 * test covers the text form of session ids, which has no part in the envelope itself.
 */
#include "transport/rendezvous/Envelope.h"

#include <gtest/gtest.h>

#include "transport/base/Encoding.h"
#include "transport/base/Ulid.h"
#include "transport/rendezvous/CborTestUtil.h"

namespace Quorvane::Transport::Rendezvous {
namespace {

using namespace TestCbor;

std::string HexOf(const std::string& text) {
  return Encoding::HexEncode(reinterpret_cast<const uint8_t*>(text.data()), text.size());
}

TEST(EnvelopeTest, EncodesTheExampleByteForByte) {
  const auto bytes = EncodeEnvelope(RendezvousMessageType::client_hello, "abc", "", {});
  // Read in order: a map of five pairs, "v" and 1, "t" and a text of 12 characters (0x60 + 12 =
  // 6c), "id" and "abc", "tr" and an empty text (60), "p" and an empty map (a0).
  const std::string expected = "a5"
                               "6176"
                               "01"
                               "6174"
                               "6c" +
                               HexOf("client.hello") + "626964" + "63" + HexOf("abc") +
                               "627472"
                               "60"
                               "6170"
                               "a0";
  EXPECT_EQ(Encoding::HexEncode(bytes), expected);

  // The payload is copied behind the fixed pairs as it is.
  const auto withPayload = EncodeEnvelope(4, "abc", "tr1", Map({{"x", U(1)}}));
  const std::string hex = Encoding::HexEncode(withPayload);
  // Twelve hex digits are the last six bytes: the key "p" (61 70), then the payload a1 61 78 01
  // unchanged.
  EXPECT_EQ(hex.substr(hex.size() - 12), "6170a1617801");
}

TEST(EnvelopeTest, FreshIdAndUnknownTypeName) {
  const auto bytes = EncodeEnvelope(4, "", "", {});
  // "id" then a 26-character text head.
  const std::string hex = Encoding::HexEncode(bytes);
  // 62 69 64 is the key "id". A length of 26 is above 23, so the text head is 78 with the length
  // 1a behind it.
  EXPECT_NE(hex.find("626964781a"), std::string::npos);
  auto decoded = DecodeEnvelope(bytes.data(), bytes.size());
  ASSERT_TRUE(decoded.Ok());
  EXPECT_EQ(decoded->id.size(), 26u);

  // 16 is just past the name table. The encoder does not refuse it but writes the name "unknown"
  // (67 is 0x60 + 7), which DecodeEnvelope would turn down.
  const auto unknown = EncodeEnvelope(16, "a", "", {});
  EXPECT_NE(Encoding::HexEncode(unknown).find("6174"
                                              "67" +
                                              HexOf("unknown")),
            std::string::npos);
}

TEST(EnvelopeTest, RoundTripsEveryMessageType) {
  // 0 is left out because an envelope of type unknown does not decode. A new message type has to
  // raise the upper bound.
  for (uint32_t type = 1; type <= 15; ++type) {
    const auto bytes = EncodeEnvelope(type, "id1", "trace1", Map({{"k", T("v")}}));
    auto decoded = DecodeEnvelope(bytes.data(), bytes.size());
    ASSERT_TRUE(decoded.Ok()) << type;
    EXPECT_EQ(static_cast<uint32_t>(decoded->type), type);
    EXPECT_EQ(decoded->typeName, MessageTypeName(type));
    EXPECT_EQ(decoded->version, 1);
    EXPECT_EQ(decoded->id, "id1");
    EXPECT_EQ(decoded->trace, "trace1");
    EXPECT_EQ(decoded->payload.Find("k")->text, "v");
    EXPECT_EQ(ParseMessageType(MessageTypeName(type)), static_cast<RendezvousMessageType>(type));
  }
  EXPECT_STREQ(MessageTypeName(200), "unknown");
}

TEST(EnvelopeTest, DecodeRefusals) {
  // The detail texts are compared exactly, so rewording a message in DecodeEnvelope means changing
  // this table. A "t" that is not text counts as missing, while a text that matches no name is
  // quoted back in the detail.
  const struct {
    Bytes input;
    ErrorCode code;
    const char* detail;
  } cases[] = {
      {Arr({U(1)}), ErrorCode::internal, "control frame is not a cbor map"},
      {U(7), ErrorCode::internal, "control frame is not a cbor map"},
      {{0xA2, 0x61}, ErrorCode::internal, "control frame is not a cbor map"},
      {{}, ErrorCode::internal, "control frame is not a cbor map"},
      {Map({{"v", U(1)}}), ErrorCode::unknown_type, "envelope has no message type"},
      {Map({{"t", U(4)}}), ErrorCode::unknown_type, "envelope has no message type"},
      {Map({{"t", T("Client.Hello")}}), ErrorCode::unknown_type,
       "unknown message type Client.Hello"},
      {Map({{"t", T("unknown")}}), ErrorCode::unknown_type, "unknown message type unknown"},
      // The first "t" decides.
      {Map({{"t", U(1)}, {"t", T("error")}}), ErrorCode::unknown_type,
       "envelope has no message type"},
  };
  for (const auto& c : cases) {
    auto result = DecodeEnvelope(c.input.data(), c.input.size());
    ASSERT_FALSE(result.Ok()) << c.detail;
    EXPECT_EQ(result.Code(), c.code) << c.detail;
    EXPECT_EQ(result.Detail(), c.detail);
  }
}

TEST(EnvelopeTest, SizeLimitAndDefaults) {
  // Exactly 64 KiB goes on to CBOR reading; one more byte is refused whatever it holds.
  Bytes big = Map({{"t", T("error")}, {"pad", Y(Bytes(65536 - 32, 0))}});
  // The map takes 65520 bytes: 65504 of padding, 3 for the head of the padding and 13 for the
  // rest. The resize therefore adds 16 zero bytes behind it.
  ASSERT_LT(big.size(), 65536u);
  big.resize(65536, 0x00); // trailing bytes after the map are ignored
  auto ok = DecodeEnvelope(big.data(), big.size());
  EXPECT_TRUE(ok.Ok()) << ok.Detail();
  big.push_back(0);
  // The same valid map with one more trailing byte, so only the length can be the reason for the
  // refusal.
  auto tooLarge = DecodeEnvelope(big.data(), big.size());
  EXPECT_EQ(tooLarge.Code(), ErrorCode::frame_too_large);
  EXPECT_EQ(tooLarge.Detail(), "control frame over 64 KiB");

  const struct {
    Bytes version;
    uint8_t expected;
  } versions[] = {{U(2), 2}, {U(257), 1}, {T("1"), 1}, {U(0), 0}};
  // 257 is 0x101 and keeps only its low byte, 1. The text "1" is not an integer, so the default 1
  // stays. An explicit 0 is kept and not replaced by the default.
  for (const auto& c : versions) {
    const Bytes input = Map({{"v", c.version}, {"t", T("heartbeat")}});
    auto decoded = DecodeEnvelope(input.data(), input.size());
    ASSERT_TRUE(decoded.Ok());
    EXPECT_EQ(decoded->version, c.expected);
    // An envelope without "p" or "id" is accepted, with a Null payload and an empty id.
    EXPECT_EQ(decoded->payload.kind, CborKind::Null);
    EXPECT_TRUE(decoded->id.empty());
  }
}

TEST(EnvelopeTest, SessionIdTextVectors) {
  uint8_t zeros[16] = {};
  uint8_t ones[16];
  uint8_t counting[16];
  for (int i = 0; i < 16; ++i) {
    ones[i] = 0xFF;
    counting[i] = static_cast<uint8_t>(i);
  }
  EXPECT_EQ(SessionIdText(zeros), std::string(26, '0'));
  // 26 characters of 5 bits hold 130 bits, two more than the id has, and the spare zeros come at
  // the end. With all ones the last character is 11100 = 28, which is W, after 25 full groups of
  // 31, or Z.
  EXPECT_EQ(SessionIdText(ones), std::string(25, 'Z') + "W");
  // The bytes 00 01 02 begin with the groups 00000 00000 00000 10000, giving 000G, which shows
  // that the first byte and its highest bit come first.
  EXPECT_EQ(SessionIdText(counting), "000G40R40M30E209185GR38E1W");
}

} // namespace
} // namespace Quorvane::Transport::Rendezvous
