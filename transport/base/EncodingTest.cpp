/*
 * Checks the text encodings against fixed bytes: hex in both directions, UUID text, the strict and
 * the lenient way of reading a UUID, and 5-bit base32. The last test ties them to the identifiers
 * built on top: a fresh ULID must pass the trace id rule, and a session id must equal the base32
 * text of its bytes. That test reads the real clock and may wait for it to move.
 */
#include "transport/base/Encoding.h"
#include "transport/base/Clock.h"
#include "transport/base/ErrorCode.h"
#include "transport/base/Ulid.h"

#include <gtest/gtest.h>
#include <thread>

namespace Quorvane::Transport {
namespace {

using Encoding::Uuid;

const Uuid kUuid = {0x12, 0x34, 0x56, 0x78, 0x9a, 0xbc, 0xde, 0xf0,
                    0x01, 0x23, 0x45, 0x67, 0x89, 0xab, 0xcd, 0xef};

TEST(EncodingTest, HexRoundTripAndRefusals) {
  // Both ends of the byte range and both sides of the sign bit, so a sign-extended byte would show
  // up as wrong digits.
  const uint8_t bytes[] = {0x00, 0x7f, 0x80, 0xff};
  EXPECT_EQ(Encoding::HexEncode(bytes, 4), "007f80ff");
  std::vector<uint8_t> out;
  ASSERT_TRUE(Encoding::HexDecode("007F80fF", out));
  EXPECT_EQ(out, std::vector<uint8_t>(bytes, bytes + 4));
  EXPECT_FALSE(Encoding::HexDecode("abc", out));
  EXPECT_FALSE(Encoding::HexDecode("00zz", out));
  // The vector is reused from the calls above, so a single byte also shows that the four bytes of
  // the first decode do not linger.
  EXPECT_EQ(out, std::vector<uint8_t>{0x00}); // decoded so far
}

TEST(EncodingTest, UuidTextIsLowerCaseDashed) {
  EXPECT_EQ(Encoding::UuidText(kUuid), "12345678-9abc-def0-0123-456789abcdef");
}

TEST(EncodingTest, ParseUuidAndMatchRules) {
  const struct {
    const char* text;
    bool parses;
    // Whether the text names kUuid under the lenient rule, independent of parses: braces fail the
    // parse yet match, while another well-formed UUID parses and does not match.
    bool matches;
  } cases[] = {
      {"12345678-9abc-def0-0123-456789abcdef", true, true},
      {"123456789ABCdef0012345678 9abcdef", false, true},      // a space: match strips it
      {"123456789ABCdef00123456789abcdef", true, true},        // mixed case, no dashes
      {"1234-56789abcdef0012345678-9abc-def", true, true},     // dashes elsewhere
      {"{12345678-9abc-def0-0123-456789abcdef}", false, true}, // braces
      {" 12345678-9abc-def0-0123-456789abcdef\r\n", false, true},
      {"12345678-9abc-def0-0123-456789abcde", false, false}, // 31 digits
      {"12345678-9abc-def0-0123-456789abcdeg", false, false},
      {"12345678-9abc-def0-0123-456789abcdee", true, false}, // other uuid
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    Uuid parsed{};
    bool ok = Encoding::ParseUuid(c.text, parsed);
    EXPECT_EQ(ok, c.parses);
    EXPECT_EQ(Encoding::UuidTextMatches(c.text, kUuid.data()), c.matches);
  }
}

TEST(EncodingTest, CrockfordBase32) {
  const uint8_t abc[] = {0x61, 0x62, 0x63};
  // The 24 bits split into 01100 00101 10001 00110 and a last 0011, padded with a zero bit to
  // 00110: 12, 5, 17, 6, 6.
  EXPECT_EQ(Encoding::CrockfordBase32Encode(abc, 3), "C5H66");
  EXPECT_EQ(Encoding::CrockfordBase32Encode(nullptr, 0), "");
  uint8_t ones[16];
  std::fill(std::begin(ones), std::end(ones), 0xff);
  // 128 bits: 25 full groups then 3 bits shifted up (11100 = 28 = 'W').
  EXPECT_EQ(Encoding::CrockfordBase32Encode(ones, 16), std::string(25, 'Z') + "W");
}

TEST(EncodingTest, UlidIsTimeOrderedAndUsesTheAlphabet) {
  auto milliseconds = [] { return SystemNowMicros() / 1000; }; // the clock the identifiers use
  std::string a = Rendezvous::NewUlid();
  // Read after the ULID is made, so its time is no later than this value; waiting for the clock to
  // pass it gives the second ULID a larger time prefix.
  const auto madeBy = milliseconds();
  ASSERT_EQ(a.size(), 26u);
  EXPECT_EQ(a.find_first_not_of("0123456789ABCDEFGHJKMNPQRSTVWXYZ"), std::string::npos);
  EXPECT_TRUE(IsValidTraceId(a));
  while (milliseconds() <= madeBy) // the clock's millisecond moved on past the first one's
    std::this_thread::yield();
  std::string b = Rendezvous::NewUlid();
  EXPECT_LT(a.substr(0, 10), b.substr(0, 10)); // the first ten characters hold 50 bits of time
  EXPECT_EQ(Rendezvous::SessionIdText(kUuid), Encoding::CrockfordBase32Encode(kUuid.data(), 16));
}

} // namespace
} // namespace Quorvane::Transport
