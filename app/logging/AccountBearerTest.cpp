// The remote log's bearer: the signed-in user's token while the account side is attached and
// someone is signed in, none otherwise, and the account side is never asked once detached.

#include "app/logging/AccountBearer.h"

#include <gtest/gtest.h>

#include <string>

namespace Quorvane::Logging {
namespace {

TEST(AccountBearer, TokenOnlyWhileAttachedAndSignedIn) {
  AccountBearer bearer;
  EXPECT_EQ(bearer.Token(), std::nullopt) << "before the account side exists";

  std::string signedInToken;
  int asked = 0;
  bearer.Attach([&] {
    ++asked;
    return WipedString(signedInToken);
  });
  EXPECT_EQ(bearer.Token(), std::nullopt) << "nobody signed in: no empty bearer";
  signedInToken = "token-1";
  EXPECT_EQ(bearer.Token(), "token-1");
  signedInToken = "token-2";
  EXPECT_EQ(bearer.Token(), "token-2") << "asked again each time, never cached";
  EXPECT_EQ(asked, 3);

  bearer.Detach();
  EXPECT_EQ(bearer.Token(), std::nullopt);
  EXPECT_EQ(asked, 3) << "the account side was asked after it was detached";
}

} // namespace
} // namespace Quorvane::Logging
