/*
 * Checks the parsing of well-formed and malformed ticket texts and the store's cycle of set, get
 * and clear. Byte vectors built here go through a local Base64 writer into Parse, so each case
 * controls the exact byte count and length field that the parser sees.
 */
#include "transport/ice/ResumeTicket.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace Quorvane::Transport::Ice {
namespace {

// URL-safe Base64 without padding, written here so the test does not lean on the decoder's twin.
std::string UrlB64(const std::vector<uint8_t>& bytes) {
  static const char kAlphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  std::string out;
  size_t i = 0;
  // Each full group of three bytes yields four characters, highest six bits first. Writing the
  // test as i + 2 < size avoids the unsigned wrap that size - 2 would give for inputs shorter than
  // two bytes.
  for (; i + 2 < bytes.size(); i += 3) {
    uint32_t v = bytes[i] << 16 | bytes[i + 1] << 8 | bytes[i + 2];
    for (int k = 3; k >= 0; --k)
      out += kAlphabet[(v >> (6 * k)) & 63];
  }
  // One leftover byte fills two characters and two fill three, with zero bits at the end: a last
  // byte of 0x01 gives indexes 0 and 16, so "AQ".
  if (bytes.size() - i == 1) {
    uint32_t v = bytes[i] << 16;
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
  } else if (bytes.size() - i == 2) {
    uint32_t v = bytes[i] << 16 | bytes[i + 1] << 8;
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += kAlphabet[(v >> 6) & 63];
  }
  return out;
}

// bodyLength sizes the vector while declared fills the length field, so a case can make the two
// disagree. A declared 4096 is stored as 0x10, 0x00; the 16 extra bytes follow the body.
std::vector<uint8_t> Versioned(uint8_t version, size_t bodyLength, size_t declared) {
  std::vector<uint8_t> b(3 + bodyLength + 16, 0xAB);
  b[0] = version;
  b[1] = static_cast<uint8_t>(declared >> 8);
  b[2] = static_cast<uint8_t>(declared);
  return b;
}

TEST(ResumeTicket, ParsesTheThreeForms) {
  std::vector<uint8_t> v1(40);
  for (size_t i = 0; i < 40; ++i)
    v1[i] = static_cast<uint8_t>(i + 1);
  auto t1 = ResumeTicket::Parse(UrlB64(v1));
  ASSERT_TRUE(t1.Ok());
  EXPECT_EQ(t1->version, 1);
  EXPECT_EQ(t1->valid, 1);
  EXPECT_EQ(t1->sessionId[0], 1);
  EXPECT_EQ(t1->sessionId[15], 16);
  EXPECT_EQ(t1->value, 0x1112131415161718ull);
  EXPECT_EQ(t1->text, UrlB64(v1));

  auto t3 = ResumeTicket::Parse(UrlB64(Versioned(3, 4096, 4096)));
  ASSERT_TRUE(t3.Ok());
  EXPECT_EQ(t3->version, 3);
  // Only the 40-byte layout fills value and the session id; here value keeps its default.
  EXPECT_EQ(t3->value, 0u);
  auto t2 = ResumeTicket::Parse(UrlB64(Versioned(2, 1, 1)));
  ASSERT_TRUE(t2.Ok());
  EXPECT_EQ(t2->version, 2);
}

TEST(ResumeTicket, RefusesMalformedTexts) {
  auto empty = ResumeTicket::Parse("");
  EXPECT_EQ(empty.Code(), ErrorCode::invalid_arg);
  EXPECT_EQ(empty.Detail(), "empty resume ticket");

  // One byte too many for the fixed layout, so it is judged as a length-prefixed ticket, where a
  // first byte of 1 is refused.
  std::vector<uint8_t> v41(41, 0);
  v41[0] = 1;
  const std::string cases[] = {
      UrlB64({2, 0, 1}),                // 3 bytes
      UrlB64(v41),                      // 41 bytes, version 1
      UrlB64(Versioned(2, 10, 11)),     // length field disagrees with size
      UrlB64(Versioned(3, 4097, 4097)), // body too long
      UrlB64(Versioned(2, 0, 0)),       // empty body
      UrlB64(Versioned(4, 5, 5)),       // unknown version
      "not*base64",
  };
  for (const std::string& text : cases) {
    auto t = ResumeTicket::Parse(text);
    EXPECT_FALSE(t.Ok()) << text.substr(0, 20);
    EXPECT_EQ(t.Code(), ErrorCode::invalid_arg);
    EXPECT_EQ(t.Detail(), "malformed resume ticket");
  }
}

TEST(ResumeTicketStore, GetOnlyWhenValidAndClearWipes) {
  ResumeTicketStore store;
  ResumeTicket out;
  out.text = "stale";
  EXPECT_FALSE(store.Get(out));
  EXPECT_EQ(out.text, "stale") << "an empty store leaves the caller's record alone";

  auto first = ResumeTicket::Parse(UrlB64(Versioned(2, 5, 5)));
  auto second = ResumeTicket::Parse(UrlB64(Versioned(3, 7, 7)));
  ASSERT_TRUE(first.Ok() && second.Ok());
  store.Set(*first);
  store.Set(*second);
  ASSERT_TRUE(store.Get(out));
  EXPECT_EQ(out.text, second->text);
  EXPECT_EQ(out.version, 3);

  store.Clear();
  EXPECT_FALSE(store.Get(out));
  store.Set(ResumeTicket()); // an invalid record is stored but never handed out
  EXPECT_FALSE(store.Get(out));
}

} // namespace
} // namespace Quorvane::Transport::Ice
