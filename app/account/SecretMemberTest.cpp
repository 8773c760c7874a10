// The token is read out of the stored session's text beside the JSON parser; whatever it reads
// must be what the parser would have read, and what it leaves must parse to the rest unchanged.

#include "app/account/SecretMember.h"
#include "platform/core/JsonText.h"

#include <gtest/gtest.h>

#include <string>

namespace Quorvane::Account {
namespace {

using Kind = SecretMember::Kind;

// One document and what taking "accessToken" from it must give. For a found case the value must
// not be empty, and its first three characters may not occur elsewhere in the text, because the
// test searches the remaining text for them.
struct Case {
  const char* name;
  std::string text;
  Kind kind;
  std::string value; // found: the decoded value
};

// Runs each document through both TakeSecretMember and the JSON parser and compares them.
// Malformed cases must be refused by both; found cases must give the same value, and the blanked
// text must parse to the same document with an empty token.
TEST(SecretMember, ReadsTheTopLevelMemberAsTheParserWould) {
  const Case cases[] = {
      {"plain", R"({"accessToken":"a.b.c","user":{"id":"u"}})", Kind::found, "a.b.c"},
      {"spaces everywhere", " {\n \"accessToken\" :\t\"tok\" , \"x\" : [1, {\"y\":\"}\"}] } ",
       Kind::found, "tok"},
      {"escapes in the value", R"({"accessToken":"a\"b\\c\/d\n\u0041\u00e9\ud83d\ude00"})",
       Kind::found, "a\"b\\c/d\nA\xc3\xa9\xf0\x9f\x98\x80"},
      {"escaped key", R"({"access\u0054oken":"zq9"})", Kind::found, "zq9"},
      {"raw UTF-8 kept", "{\"accessToken\":\"\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80\"}", Kind::found,
       "\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80"},
      {"the last of two wins", R"({"accessToken":"first","accessToken":"second"})", Kind::found,
       "second"},
      {"a nested one is not it", R"({"user":{"accessToken":"inner"},"accessToken":"outer"})",
       Kind::found, "outer"},
      {"only nested", R"({"user":{"accessToken":"inner"}})", Kind::absent, ""},
      {"the key as a value", R"({"k":"accessToken"})", Kind::absent, ""},
      {"empty object", "{}", Kind::absent, ""},
      {"not an object", R"(["accessToken","x"])", Kind::absent, ""},
      {"a number", R"({"accessToken":12})", Kind::notString, ""},
      {"null after a string", R"({"accessToken":"x","accessToken":null})", Kind::notString, ""},
      {"an object", R"({"accessToken":{"a":"b"}})", Kind::notString, ""},
      {"broken off", R"({"accessToken":"abc)", Kind::malformed, ""},
      {"control character", "{\"accessToken\":\"a\x01\"}", Kind::malformed, ""},
      {"bad escape", R"({"accessToken":"a\x"})", Kind::malformed, ""},
      {"lone low surrogate", R"({"accessToken":"\udc00"})", Kind::malformed, ""},
      {"high surrogate alone", R"({"accessToken":"\ud800x"})", Kind::malformed, ""},
      {"overlong UTF-8", "{\"accessToken\":\"\xc0\xaf\"}", Kind::malformed, ""},
      {"UTF-8 surrogate", "{\"accessToken\":\"\xed\xa0\x80\"}", Kind::malformed, ""},
      {"no colon", R"({"accessToken" "x"})", Kind::malformed, ""},
      {"unbalanced", R"({"a":[1,2},"accessToken":"x"})", Kind::malformed, ""},
  };
  for (const Case& c : cases) {
    // Adds the case's name to failure messages, since all cases share one loop.
    SCOPED_TRACE(c.name);
    WipedString::Text document(c.text.data(), c.text.size());
    SecretMember got = TakeSecretMember(document, "accessToken");
    EXPECT_EQ(got.kind, c.kind);
    // Holds for the other kinds too: their expected value is empty, so a string decoded before the
    // scan failed, or before a later null, must not linger in the result.
    EXPECT_EQ(got.value.View(), c.value);
    const std::string left(document.data(), document.size());
    // Blanking must keep the length. A failed ASSERT leaves the test body, so the cases after it
    // do not run.
    ASSERT_EQ(left.size(), c.text.size());
    // Parses the untouched original, as the reference for both branches below.
    const nlohmann::json parsed = Platform::ParseJson(c.text);
    if (c.kind != Kind::found) {
      EXPECT_EQ(left, c.text) << "the text changed although nothing was taken";
      // Only malformed cases say anything about the parser; absent and notString documents may be
      // valid JSON.
      if (c.kind == Kind::malformed) {
        EXPECT_TRUE(parsed.is_discarded()) << "the parser reads what the scan refused";
      }
      continue;
    }
    ASSERT_FALSE(parsed.is_discarded());
    EXPECT_EQ(parsed["accessToken"].get<std::string>(), c.value);
    // The value is gone from the text; the rest parses as before, with an empty token.
    EXPECT_EQ(left.find(c.value.substr(0, 3)), std::string::npos) << left;
    // Built from the parser's own reading, where a repeated key is a single member, so one
    // assignment covers the case with two tokens.
    nlohmann::json blanked = parsed;
    blanked["accessToken"] = "";
    EXPECT_EQ(Platform::ParseJson(left), blanked) << left;
  }
}

} // namespace
} // namespace Quorvane::Account
