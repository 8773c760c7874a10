/*
 * Checks the JSON reader, lookups, writer and length prefix against fixed inputs and exact
 * expected results. Most checks run down a table of cases, so a new edge case usually needs just
 * one more row. The tests share only the Nested helper; the locale test also changes process-wide
 * state and puts it back at its end.
 */
#include "usbserver/UsbControlJson.h"

#include <gtest/gtest.h>

#include <clocale>
#include <cmath>
#include <limits>

namespace Quorvane::Usb::QuorvaneUsbControl {
namespace {

// Nested(2, "1") gives "[[1]]"; the depth counts arrays, not the value inside them.
std::string Nested(int depth, const std::string& inner) {
  return std::string(depth, '[') + inner + std::string(depth, ']');
}

TEST(UsbControlJson, ParseTable) {
  struct Case {
    std::string text;
    bool ok;
  };
  // The last rows sit on both sides of the nesting limit: 33 empty arrays put the innermost at
  // depth 32, while a 1 inside it would be at depth 33.
  const Case cases[] = {
      {" {\n\t\"a\" :\t[ 1 ,\r\n 2 ] , \"b\" : { } }\t", true},
      {"[1,]", false},
      {"{\"a\":1,}", false},
      {"{\"a\" 1}", false},
      {"1x", false},
      {"1 2", false},
      {"{} {}", false},
      {"-0", true},
      {"1e5", true},
      {".5", true},
      {"5.", true},
      {"+1", true},
      {"--1", false},
      {"+-1", false},
      {"1..2", false},
      {"1-2", false},
      {"-", false},
      {"1e999", true},
      {"0x10", false},
      {"nan", false},
      {"\"a\tb\"", false},
      {"\"\\udc00\"", false},
      {"\"\\ud83dx\"", false},
      {"\"\\ud83d\\u0041\"", false},
      {"\"\\u12g4\"", false},
      {"\"\\q\"", false},
      {"\"abc", false},
      {"", false},
      {"tru", false},
      {Nested(33, ""), true},
      {Nested(34, ""), false},
      {Nested(33, "1"), false},
      {Nested(100000, ""), false}, // refused without exhausting the stack
  };
  for (const auto& c : cases) {
    Json j;
    // The message is cut to 40 characters because the deepest case is 200000 long.
    EXPECT_EQ(Parse(c.text, j), c.ok) << c.text.substr(0, 40);
  }
}

TEST(UsbControlJson, StringsAndLookups) {
  Json j;
  // Covers a surrogate pair joined into one four-byte character, hex digits in both cases and the
  // escaped slash.
  ASSERT_TRUE(Parse("\"\\ud83d\\ude00\\u00e9\\u00E9\\n\\/\"", j));
  EXPECT_EQ(j.text, "\xF0\x9F\x98\x80\xC3\xA9\xC3\xA9\n/");
  // The same Json is parsed into again, so these checks also rely on Parse clearing the earlier
  // string.
  ASSERT_TRUE(Parse("{\"op\":1,\"op\":\"version\",\"f\":true,\"n\":2.5,\"s\":\"x\"}", j));
  EXPECT_EQ(j.Str("op", "fb"), "fb"); // the first op is a number
  EXPECT_TRUE(j.Flag("f", false));
  EXPECT_EQ(j.Num("n", 0), 2.5);
  EXPECT_EQ(j.Num("s", 7), 7);
  EXPECT_EQ(j.Get("missing"), nullptr);
  ASSERT_TRUE(Parse("[1]", j));
  EXPECT_EQ(j.Get("op"), nullptr);
}

TEST(UsbControlJson, QuoteTable) {
  struct Case {
    std::string in, out;
  };
  // Explicit lengths are needed where the input holds a zero byte: built from the bare literal,
  // "a\0b" would end after the a.
  const Case cases[] = {
      {"", "\"\""},
      {std::string("A\xC3\xA9\xFF\n", 5), "\"A\xC3\xA9\\ufffd\\n\""},
      {std::string("\x01\x7F\"\\\t\r", 6), "\"\\u0001\\u007f\\\"\\\\\\t\\r\""},
      {std::string("\x80x", 2), "\"\\ufffdx\""},
      {std::string("\xE2\x82", 2), "\"\\ufffd\\ufffd\""},
      {std::string("\xF0\x9F\x98\x80", 4), "\"\xF0\x9F\x98\x80\""},
      {std::string("a\0b", 3), "\"a\\u0000b\""},
  };
  for (const auto& c : cases)
    EXPECT_EQ(Quote(c.in), c.out);
}

TEST(UsbControlJson, SerializeNumbersStayJson) {
  struct Case {
    double value;
    const char* text;
  };
  // 1e20 is whole but outside int64, so it takes the exponent form, while 42.0 is written as an
  // integer.
  const Case cases[] = {
      {1e20, "1e+20"},
      {2.5, "2.5"},
      {0.1, "0.10000000000000001"},
      {42.0, "42"},
      {-0.0, "0"},
      {-3.0, "-3"},
      {9223372036854775807.0, "9.2233720368547758e+18"}, // 2^63: just outside int64
      {-9223372036854775808.0, "-9223372036854775808"},
      {std::numeric_limits<double>::infinity(), "null"},
      {-std::numeric_limits<double>::infinity(), "null"},
      {std::nan(""), "null"},
  };
  for (const auto& c : cases) {
    Json j;
    j.kind = Json::kNumber;
    j.number = c.value;
    EXPECT_EQ(Serialize(j), c.text) << c.value;
  }
  // 1e999 reads as infinity and writes as null, so a round trip stays parseable.
  Json big;
  // The third number is too small for a double, reads as zero and is written as a plain 0.
  ASSERT_TRUE(Parse("[1e999,-1e999,1e-999]", big));
  EXPECT_EQ(Serialize(big), "[null,null,0]");
  Json again;
  EXPECT_TRUE(Parse(Serialize(big), again));
}

TEST(UsbControlJson, NumbersIgnoreTheLocale) {
  const char* old = std::setlocale(LC_NUMERIC, nullptr);
  // Copied at once, because a later setlocale call may overwrite the string it returned.
  std::string saved = old ? old : "C";
  // A failed call leaves the locale as it was, so skipping here needs no restore.
  if (!std::setlocale(LC_NUMERIC, "de_DE.UTF-8"))
    GTEST_SKIP() << "no comma locale installed";
  Json j;
  ASSERT_TRUE(Parse("2.5", j));
  EXPECT_EQ(j.number, 2.5);
  EXPECT_EQ(Serialize(j), "2.5");
  std::setlocale(LC_NUMERIC, saved.c_str());
}

TEST(UsbControlJson, SerializeRoundTripAndLengthPrefix) {
  Json j;
  ASSERT_TRUE(Parse("{\"ok\":true,\"a\":[null,\"x\\u0001\",{}],\"k\":\"\"}", j));
  // An exact match, so member order, the re-escaped control character and the absence of spaces
  // are all checked.
  EXPECT_EQ(Serialize(j), "{\"ok\":true,\"a\":[null,\"x\\u0001\",{}],\"k\":\"\"}");
  Json odd;
  odd.kind = 9;
  EXPECT_EQ(Serialize(odd), "null");
  uint8_t b[4];
  EncodeLength(0x01020304, b);
  // The lowest byte comes first: 0x01020304 is stored as 04 03 02 01.
  EXPECT_EQ(b[0], 0x04);
  EXPECT_EQ(b[3], 0x01);
  EXPECT_EQ(DecodeLength(b), 0x01020304u);
}

} // namespace
} // namespace Quorvane::Usb::QuorvaneUsbControl
