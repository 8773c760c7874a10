#include "platform/core/JsonText.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace Quorvane::Platform {
namespace {

// Inputs that made the strict encoder throw (a --connect argument, a machine's reply, a log
// tail), and well-formed text that must come through untouched.
TEST(JsonText, TextThatIsNotUtf8IsRepairedNeverThrown) {
  const std::string r = "\xef\xbf\xbd"; // U+FFFD
  struct Case {
    std::string in, out;
  };
  const Case cases[] = {
      {"\xff", r},
      {"machine-\xff\xfe", "machine-" + r + r},
      {"cut \xc3", "cut " + r},            // a character cut short
      {"\xc0\xaf", r + r},                 // overlong '/'
      {"\xed\xa0\x80z", r + r + r + "z"},  // a surrogate
      {"\xf4\x90\x80\x80", r + r + r + r}, // above U+10FFFF
      {"ok \xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80", "ok \xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80"},
  };
  for (const Case& c : cases) {
    std::string text;
    ASSERT_NO_THROW(text = JsonText(nlohmann::json{{"v", c.in}})) << c.in;
    EXPECT_EQ(text, "{\"v\":\"" + c.out + "\"}") << c.in;
    EXPECT_EQ(nlohmann::json::parse(text)["v"], c.out) << c.in; // what the reader gets
    EXPECT_EQ(ValidUtf8(c.in), c.out) << c.in;
    EXPECT_EQ(IsValidUtf8(c.in), c.in == c.out) << c.in;
  }
  EXPECT_EQ(JsonText(nlohmann::json{{"a", 1}}, 2), "{\n  \"a\": 1\n}");
}

TEST(JsonText, NestingIsCountedOutsideStringsAndStrayClosersBuyNoDepth) {
  struct Case {
    std::string text;
    bool within; // limit 3
  };
  const std::vector<Case> cases = {
      {"[[[1]]]", true},
      {"[[[[1]]]]", false},
      {"{\"a\":{\"b\":{\"c\":[]}}}", false},
      {"[\"[[[[[[\"]", true},       // brackets inside a string
      {"[\"\\\"[[[[\"]", true},     // an escaped quote does not end the string
      {"]]]]]][[[[", false},        // closers before openers do not lower the count
      {"[[[]]][[[]]][[[]]]", true}, // siblings do not add up
  };
  for (const Case& c : cases)
    EXPECT_EQ(JsonNestingWithin(c.text, 3), c.within) << c.text;
}

// Outside text is parsed in one place, which refuses what would exhaust the stack once copied.
TEST(JsonText, OutsideTextNestedDeeperThanTheLimitIsNotJson) {
  auto nested = [](size_t depth, const std::string& inner = "1") {
    return std::string(depth, '[') + inner + std::string(depth, ']');
  };
  struct Case {
    std::string text;
    bool parsed;
  };
  const std::vector<Case> cases = {
      {nested(kMaxJsonDepth), true},
      {nested(kMaxJsonDepth + 1), false},
      {nested(200000), false},
      {"{\"a\":" + nested(kMaxJsonDepth - 1) + "}", true},
      {"{\"a\":" + nested(kMaxJsonDepth) + "}", false},
      // Brackets inside strings do not count.
      {R"({"a":"[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[\"[["})", true},
      {"{\"a\":", false},
      {"not json", false},
      {"", false},
  };
  for (const Case& c : cases) {
    nlohmann::json value;
    ASSERT_NO_THROW(value = ParseJson(c.text)) << c.text.substr(0, 80);
    EXPECT_EQ(!value.is_discarded(), c.parsed) << c.text.substr(0, 80);
  }
}

} // namespace
} // namespace Quorvane::Platform
