/*
 * Checks the codec against published vectors, then pins down what the decoder tolerates, what it
 * leaves in out when it fails, and that the two alphabets do not mix.
 */
#include "transport/crypto/Base64.h"

#include <gtest/gtest.h>

namespace Quorvane::Transport {
namespace {

std::string AsText(const std::vector<uint8_t>& v) {
  return std::string(v.begin(), v.end());
}

// RFC 4648 section 10.
TEST(Base64Test, Rfc4648Vectors) {
  const std::pair<const char*, const char*> vectors[] = {
      {"", ""},
      {"f", "Zg=="},
      {"fo", "Zm8="},
      {"foo", "Zm9v"},
      {"foob", "Zm9vYg=="},
      {"fooba", "Zm9vYmE="},
      {"foobar", "Zm9vYmFy"},
  };
  for (auto [plain, encoded] : vectors) {
    std::string p(plain);
    EXPECT_EQ(Encoding::Base64Encode(reinterpret_cast<const uint8_t*>(p.data()), p.size()),
              encoded);
    std::vector<uint8_t> out;
    ASSERT_TRUE(Encoding::Base64Decode(encoded, out));
    EXPECT_EQ(AsText(out), plain);
  }
}

TEST(Base64Test, LenientDecodingRules) {
  const struct {
    const char* text;
    bool ok;
    std::vector<uint8_t> bytes;
  } cases[] = {
      {"QQ==", true, {0x41}},
      {"QQ", true, {0x41}},
      {"Q=Q", true, {0x41}},
      {"QQ==\r\n", true, {0x41}},
      {"Q", true, {}},
      {"QQ ==", false, {0x41}},
      {"QUJD\nREVG", true, {'A', 'B', 'C', 'D', 'E', 'F'}},
      {"QQ\t", false, {0x41}},
      {"\xc3\xa9", false, {}},
  };
  for (const auto& c : cases) {
    // Starts with stale bytes, so each case also shows that decoding clears out first, even when
    // it fails.
    std::vector<uint8_t> out{9, 9};
    // A lone "Q" carries only 6 bits, so it succeeds with no bytes, while "QQ ==" fails at the
    // space and keeps the 0x41 decoded before it.
    EXPECT_EQ(Encoding::Base64Decode(c.text, out), c.ok) << c.text;
    EXPECT_EQ(out, c.bytes) << c.text;
  }
}

TEST(Base64Test, AlphabetsRefuseEachOther) {
  std::vector<uint8_t> out;
  EXPECT_TRUE(Encoding::Base64UrlDecode("-_-_", out));
  // The values 62, 63, 62, 63 joined are 24 one-or-zero bits that split into fb, ff and bf.
  EXPECT_EQ(out, (std::vector<uint8_t>{0xfb, 0xff, 0xbf}));
  EXPECT_FALSE(Encoding::Base64UrlDecode("+/+/", out));
  EXPECT_TRUE(Encoding::Base64Decode("+/+/", out));
  EXPECT_EQ(out, (std::vector<uint8_t>{0xfb, 0xff, 0xbf}));
  EXPECT_FALSE(Encoding::Base64Decode("-_-_", out));
}

} // namespace
} // namespace Quorvane::Transport
