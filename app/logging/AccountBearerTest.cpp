// The remote log's bearer: the signed-in user's token while the account side is attached and
// someone is signed in, none otherwise, and the account side is never asked once detached; each
// token comes with its signed-in stretch's cancellation, which the stretch's end cancels.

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
  EXPECT_EQ(bearer.Token()->token, "token-1");
  signedInToken = "token-2";
  EXPECT_EQ(bearer.Token()->token, "token-2") << "asked again each time, never cached";
  EXPECT_EQ(asked, 3);

  bearer.Detach();
  EXPECT_EQ(bearer.Token(), std::nullopt);
  EXPECT_EQ(asked, 3) << "the account side was asked after it was detached";
}

TEST(AccountBearer, AStretchsEndCancelsWhatItHandedOutAndOnlyThat) {
  AccountBearer bearer;
  std::string signedInToken = "token-1";
  bearer.Attach([&] { return WipedString(signedInToken); });
  auto first = bearer.Token();
  ASSERT_TRUE(first);
  EXPECT_EQ(bearer.Token()->stretch, first->stretch) << "one stretch until it ends";
  EXPECT_FALSE(first->stretch->IsCancelled());

  bearer.StretchEnded();
  EXPECT_TRUE(first->stretch->IsCancelled());
  auto second = bearer.Token();
  ASSERT_TRUE(second);
  EXPECT_FALSE(second->stretch->IsCancelled()) << "the next stretch begins cancelled";

  // A session that ends while the account side is being asked (an expired one removed, a
  // sign-out on another thread): the token read then never travels under a live stretch.
  bearer.Attach([&] {
    WipedString read(signedInToken);
    bearer.StretchEnded();
    return read;
  });
  auto racing = bearer.Token();
  ASSERT_TRUE(racing);
  EXPECT_TRUE(racing->stretch->IsCancelled());

  bearer.Attach([&] { return WipedString(signedInToken); });
  auto beforeDetach = bearer.Token();
  bearer.Detach();
  EXPECT_TRUE(beforeDetach->stretch->IsCancelled()) << "a token outlived the account side";
}

} // namespace
} // namespace Quorvane::Logging
