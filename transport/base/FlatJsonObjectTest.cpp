/*
 * Runs accepted and refused texts through the reader and checks both the verdict and the map
 * afterwards. The refused ones cover nesting, values that are not strings, repeated keys, NULs,
 * invalid UTF-8, a byte-order mark, and cut-off or trailing text.
 */
#include "transport/base/FlatJsonObject.h"

#include <gtest/gtest.h>

#include <string>

namespace Quorvane::Transport {
namespace {

TEST(FlatJsonObject, OnlyOneObjectOfStringMembers) {
  using Members = std::map<std::string, std::string>;
  struct Case {
    std::string text;
    bool read;
    Members members;
  };
  const Case cases[] = {
      {" {\n\"a\" : \"1\",\t\"b\":\"\\u00e9\\/\"}\r\n", true, {{"a", "1"}, {"b", "\xC3\xA9/"}}},
      {"{}", true, {}},
      {R"({"a":"1","a":"2"})", false, {}},
      {R"({"a":{}})", false, {}},
      {R"({"a":["1"]})", false, {}},
      {R"({"a":null})", false, {}},
      {R"({"a":1})", false, {}},
      {R"(["a"])", false, {}},
      {R"("a")", false, {}},
      {R"({"a":"1"} {})", false, {}},
      {R"({"a":"1")", false, {}},
      {R"({"a":"\u0000"})", false, {}},
      {R"({"\u0000":"1"})", false, {}},
      {"{\"a\":\"\xFF\"}", false, {}},
      {"\xEF\xBB\xBF{}", false, {}},
      {"", false, {}},
  };
  // Starting from a filled map also shows that success replaces instead of merging: "{}" must
  // leave it empty.
  const Members untouched{{"left", "over"}};
  for (const Case& c : cases) {
    Members members = untouched;
    EXPECT_EQ(ReadFlatJsonObject(c.text, members), c.read) << c.text;
    // A refused text leaves the caller's map as it was.
    EXPECT_EQ(members, c.read ? c.members : untouched) << c.text;
  }
}

} // namespace
} // namespace Quorvane::Transport
