// Reading the broker's answers: grants, incomplete grants and the refusal table.
#include "app/account/SessionTokenClient.h"

#include <gtest/gtest.h>

using namespace Quorvane::Account;

namespace {
// The trailing true marks the answer as received; with false, Interpret would return "network"
// without looking at the status or body.
ApiClient::Result Answer(int status, std::string body) {
  return {status, std::move(body), true};
}
} // namespace

TEST(SessionToken, ReadsGrants) {
  // Each body is read with status 200, so the outcome depends on the body alone. In the "bad list"
  // case the \n is a JSON escape inside a raw string: the parser turns it into a real newline, and
  // that makes the filter drop the address.
  struct Case {
    const char* name;
    std::string body;
    bool ok;
    std::string token;
    std::vector<std::string> urls;
    std::optional<double> expiresAt;
  } cases[] = {
      {"full",
       R"({"token":"t","rendezvousUrls":["wss://a","wss://b"],"expiresAt":1767225600.5})",
       true,
       "t",
       {"wss://a", "wss://b"},
       1767225600.5},
      {"jwt and single",
       R"({"jwt":"j","rendezvousUrl":"wss://one"})",
       true,
       "j",
       {"wss://one"},
       std::nullopt},
      {"empty token falls to jwt",
       R"({"token":"","jwt":"j","rendezvous_url":"wss://u"})",
       true,
       "j",
       {"wss://u"},
       std::nullopt},
      {"bad list falls back",
       R"({"token":"t","rendezvousUrls":["",3,"wss://x\ny"],"rendezvousUrl":"wss://s"})",
       true,
       "t",
       {"wss://s"},
       std::nullopt},
      {"filtered list",
       R"({"token":"t","rendezvousUrls":["",3,"wss://keep"]})",
       true,
       "t",
       {"wss://keep"},
       std::nullopt},
      {"expiresAt zero",
       R"({"token":"t","rendezvousUrl":"wss://s","expiresAt":0})",
       true,
       "t",
       {"wss://s"},
       std::nullopt},
      {"expiresAt text",
       R"({"token":"t","rendezvousUrl":"wss://s","expiresAt":"5"})",
       true,
       "t",
       {"wss://s"},
       std::nullopt},
      {"no address", R"({"token":"t","rendezvousUrls":["",3]})", false, "", {}, std::nullopt},
      {"no token", R"({"rendezvousUrl":"wss://s"})", false, "", {}, std::nullopt},
      {"not json", "<html>portal</html>", false, "", {}, std::nullopt},
  };
  for (const auto& c : cases) {
    // The null sink is never called here, since only refusals are logged and a 200 doesn't reach
    // ReadRefusal.
    auto r = SessionTokenClient::Interpret(Answer(200, c.body), "tr", nullptr);
    EXPECT_EQ(r.ok, c.ok) << c.name;
    // For the failing cases this checks that a token without an address isn't handed out: "no
    // address" has the token "t", yet the result's token must be empty.
    EXPECT_EQ(r.token, c.token) << c.name;
    EXPECT_EQ(r.rendezvousUrls, c.urls) << c.name;
    EXPECT_EQ(r.expiresAt, c.expiresAt) << c.name;
    EXPECT_EQ(r.httpStatus, 200);
    if (!c.ok) {
      EXPECT_EQ(r.errorCode, "internal") << c.name;
      EXPECT_EQ(r.message, "Quorvane returned an incomplete authorisation response.");
    } else {
      EXPECT_EQ(r.errorCode, "");
    }
  }
  // A default answer counts as not received, so the code is "network" and the status stays 0.
  auto none = SessionTokenClient::Interpret({}, "tr", nullptr);
  EXPECT_EQ(none.errorCode, "network");
  EXPECT_EQ(none.message, "Couldn't reach Quorvane to authorise this session.");
  EXPECT_EQ(none.httpStatus, 0);
}

TEST(SessionToken, FirstRendezvousUrl) {
  EXPECT_EQ(SessionTokenClient::FirstRendezvousUrl("wss://a|wss://b|wss://c"), "wss://a");
  EXPECT_EQ(SessionTokenClient::FirstRendezvousUrl("wss://a"), "wss://a");
  // A leading separator means that the first part is empty; the search doesn't move on to the next
  // address.
  EXPECT_EQ(SessionTokenClient::FirstRendezvousUrl("|wss://a"), "");
  EXPECT_EQ(SessionTokenClient::FirstRendezvousUrl(""), "");
}

TEST(SessionToken, ADeeplyNestedRefusalReadsAsAnEmptyBody) {
  // Nested 100000 levels deep, the body is treated as an empty object and its "draining" is lost,
  // so the code comes from status 503. Had the body been read, the known code "draining" would
  // have won.
  std::string deep = std::string(100000, '[') + std::string(100000, ']');
  auto r = SessionTokenClient::Interpret(Answer(503, R"({"code":"draining","x":)" + deep + "}"),
                                         "tr", nullptr);
  EXPECT_EQ(r.errorCode, "service_unavailable");
}
