/*
 * Pins down the token-to-tenant path with tables: payload parsing, the JSON reader beneath it, the
 * comparison rule and the V2 tenant form. Payload rows are wrapped by Token into a three-part
 * token, while the reader is also driven directly to see success and match separately.
 */
#include "transport/trust/TokenTenant.h"

#include "transport/crypto/Base64.h"
#include "transport/trust/JsonReader.h"
#include "transport/trust/TrustCache.h"

#include <gtest/gtest.h>

#include <string>

namespace Quorvane::Transport::Trust {
namespace {

// Index 14 holds the version digit 4 and index 19 the variant digit a; the V2 table below alters
// exactly these positions.
constexpr char kUuid[] = "3f2a6b1c-9d4e-4f80-a1b2-c3d4e5f60718";

// Converts standard Base64 to the URL alphabet and strips the padding, the form used in token
// segments.
std::string Base64Url(const std::string& s) {
  std::string b = Encoding::Base64Encode(reinterpret_cast<const uint8_t*>(s.data()), s.size());
  for (char& c : b)
    c = c == '+' ? '-' : c == '/' ? '_' : c;
  while (!b.empty() && b.back() == '=')
    b.pop_back();
  return b;
}

std::string Token(const std::string& payloadJson) {
  // The outer segments are fixed filler, since extraction reads only the middle one.
  return "eyJhbGciOiJFUzI1NiJ9." + Base64Url(payloadJson) + ".c2ln";
}

TEST(TokenTenant, PayloadTable) {
  const std::string v2 = std::string("quorvane:v2-") + kUuid;
  struct Case {
    std::string payload;
    std::string tenant;
  };
  // An empty tenant covers both broken JSON and a missing string. Repeating a key on the path also
  // gives empty, so neither the first nor the last value wins.
  const Case cases[] = {
      {R"({"sl":{"tenantId":"acme"}})", "acme"},
      {R"({"sl":{"tenantId":")" + v2 + R"("}})", std::string("v2-") + kUuid},
      {R"( { "sub" : "u", "sl" : { "x" : [1, 2.5e3, true, null, {"tenantId":"no"}], "tenantId" : "a:b:c" } } )",
       "b:c"},
      {R"({"sl":{"tenantId":"acme"},"sl":{"tenantId":"x"}})", ""},
      {R"({"sl":{"tenantId":"acme","tenantId":"x"}})", ""},
      {R"({"sl":{"tenantId":"acme"},})", ""},
      {R"({"sl":{"tenantId":"acme"})", ""},
      {R"({"sl":{"tenantId":"acme"}} x)", ""},
      {R"({"sl":{"tenantId":"acme"}}  )", "acme"},
      {R"({"tenantId":"acme"})", ""},
      {R"({"other":{"tenantId":"acme"}})", ""},
      {R"({"sl":{"tenantId":5}})", ""},
      {R"({"sl":{"tenantId":"\u0041\u00e9"}})", "A?"},
      {"{\"sl\":{\"tenantId\":\"a\tb\"}}", ""},
      {R"({"sl":{"tenantId":"a\qb"}})", ""},
  };
  for (const auto& c : cases)
    EXPECT_EQ(TenantIdFromSessionToken(Token(c.payload)), c.tenant) << c.payload;

  EXPECT_EQ(TenantIdFromSessionToken("no-dots"), "");
  EXPECT_EQ(TenantIdFromSessionToken("one.dot"), "");
  EXPECT_EQ(TenantIdFromSessionToken("a.!!!.c"), "");
}

TEST(JsonReader, NestingLimitAndMatches) {
  auto parse = [](const std::string& text, std::vector<std::string> path = {"sl", "tenantId"}) {
    Json::JsonCursor c;
    c.text = text;
    c.keyPath = std::move(path);
    bool ok = Json::ExtractString(c, 0);
    return std::make_pair(ok, c.found ? c.value : std::string("<none>"));
  };
  // Counting from depth 0, the 33rd array sits at depth 32, the deepest accepted; one more level
  // fails the parse.
  EXPECT_TRUE(parse(std::string(33, '[') + std::string(33, ']')).first);
  EXPECT_FALSE(parse(std::string(34, '[') + std::string(34, ']')).first);
  // A number succeeds without a string being found; a later match replaces an earlier one only
  // on the path.
  EXPECT_EQ(parse(R"({"sl":{"tenantId":-1.5E+3}})"), std::make_pair(true, std::string("<none>")));
  EXPECT_EQ(parse(R"({"sl":[{"tenantId":"in-array"}]})").second, "<none>");
  // With an empty path the top-level string itself is the match.
  EXPECT_EQ(parse(R"("top")", {}).second, "top");
  EXPECT_FALSE(parse(R"({"sl":})").first);
  EXPECT_FALSE(parse(R"({"sl" "x"})").first);
  EXPECT_FALSE(parse("").first);
  EXPECT_FALSE(parse("\"unterminated").first);
  EXPECT_FALSE(parse(R"("\u12")").first);
}

TEST(TokenTenant, DiffersRule) {
  const std::string v2 = std::string("v2-") + kUuid;
  const std::string qv2 = std::string("quorvane:v2-") + kUuid;
  struct Case {
    std::string token, expected;
    bool strict, differs;
  };
  // The comparison is exact: the prefixed and bare V2 forms differ, as do "Acme" and "acme".
  const Case cases[] = {
      {"", v2, true, true},          {"", v2, false, false},         {"", "acme", true, false},
      {v2, qv2, true, true},         {v2, v2, true, false},          {"acme", "acme", false, false},
      {"Acme", "acme", false, true}, {"acme", "acme2", false, true},
  };
  for (const auto& c : cases)
    EXPECT_EQ(TenantDiffers(c.token, c.expected, c.strict), c.differs)
        << c.token << " vs " << c.expected << " strict=" << c.strict;
  EXPECT_EQ(AfterFirstColon("a:b:c"), "b:c");
  EXPECT_EQ(AfterFirstColon("plain"), "plain");
}

TEST(TenantText, ParseV2TenantIdTable) {
  const std::string u = kUuid;
  std::string upper = u;
  upper[0] = 'F';
  std::string v3 = u;
  v3[14] = '3';
  std::string varC = u;
  // The variant digit must be 8, 9, a or b, so c is refused.
  varC[19] = 'c';
  EXPECT_EQ(ParseV2TenantId("quorvane:v2-" + u), u);
  EXPECT_EQ(ParseV2TenantId("v2-" + u), u);
  for (const std::string& bad : {u, "v2-" + upper, "v2-" + v3, "v2-" + varC, "v2-" + u + "0",
                                 "x:v2-" + u, std::string("v2-")})
    EXPECT_EQ(ParseV2TenantId(bad), "") << bad;
}

} // namespace
} // namespace Quorvane::Transport::Trust
