// The branding cache on a temporary root: what the projection keeps, what the cache holds after
// an apply, and what it refuses.
#include "kioskhelper/KioskBranding.h"
#include "kioskhelper/testing/KioskTestSupport.h"

#include <openssl/sha.h>

using namespace Quorvane;
using namespace Quorvane::Kiosk;
using namespace Quorvane::Kiosk::Testing;
using nlohmann::json;

namespace {

// Computes the expected digest without the helper's own hex code, so a mistake there would show.
// Each byte gives its high half first: 0xa7 becomes "a7".
std::string Digest(const std::string& bytes) {
  uint8_t d[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size(), d);
  std::string hex;
  for (uint8_t b : d) {
    hex.push_back("0123456789abcdef"[b >> 4]);
    hex.push_back("0123456789abcdef"[b & 15]);
  }
  return hex;
}

// Creates the state directory but not the cache inside it, because BrandingApply makes only that
// last level and gives up when the parent is missing.
class KioskBrandingTest : public KioskFixture {
protected:
  void SetUp() override {
    KioskFixture::SetUp();
    std::filesystem::create_directories(dir_ / "var/lib/quorvane/kiosk");
  }
  std::filesystem::path Cache() const { return dir_ / "var/lib/quorvane/kiosk/Branding"; }
};

} // namespace

TEST(KioskBranding, Projection) {
  std::string good(64, 'a');
  // Of the six entries two survive: the first and the last. Between them are an upper-case digest,
  // one a character short, a repeat of the first, and a value that is not an object.
  json photos = {{{"sha256", good}, {"width", 1920.7}, {"height", -5}},
                 {{"sha256", std::string(64, 'A')}},
                 {{"sha256", std::string(63, 'a')}},
                 {{"sha256", good}},
                 "not an object",
                 {{"sha256", std::string(64, 'b')}, {"contentType", ""}, {"credit", "Me"}}};
  // The tenant id is a number here, so it is replaced by an empty string instead of being
  // converted.
  auto projection = BrandingProjection({{"displayName", "Acme"}, {"photos", photos}}, 7);
  ASSERT_TRUE(projection);
  EXPECT_EQ(*projection, (json{{"tenantId", ""},
                               {"displayName", "Acme"},
                               {"signInSubtitle", ""},
                               {"photos",
                                {{{"sha256", good},
                                  {"contentType", "image/jpeg"},
                                  {"width", 1920},
                                  {"height", 0},
                                  {"credit", ""}},
                                 {{"sha256", std::string(64, 'b')},
                                  {"contentType", "image/jpeg"},
                                  {"width", 0},
                                  {"height", 0},
                                  {"credit", "Me"}}}}}));
  EXPECT_FALSE(BrandingProjection({{"displayName", ""}}, "t"));
  EXPECT_FALSE(BrandingProjection("Acme", "t"));
  // A hundred distinct valid digests, so only the limit can cut the list down to 64.
  json many = json::array();
  for (int i = 0; i < 100; ++i) {
    std::string digest = Digest(std::to_string(i));
    many.push_back({{"sha256", digest}});
  }
  EXPECT_EQ((*BrandingProjection({{"displayName", "A"}, {"photos", many}}, ""))["photos"].size(),
            kMaxBrandingPhotos);
}

TEST_F(KioskBrandingTest, ApplyKeepsOnlyVerifiedListedPhotos) {
  std::string bytes = "jpeg bytes";
  std::string digest = Digest(bytes);
  // The second photo is listed under the digest of "x", but the fetcher below answers "not x" for
  // it, so its check must fail while the first photo passes.
  auto projection = BrandingProjection(
      {{"displayName", "Acme"}, {"photos", {{{"sha256", digest}}, {{"sha256", Digest("x")}}}}},
      "tenant");
  int fetches = 0;
  auto fetch = [&](const std::string& asked) -> std::optional<std::string> {
    ++fetches;
    return asked == digest ? bytes : std::string("not x");
  };
  std::filesystem::create_directories(Cache());
  WriteText(Cache() / "stray", "old");
  // The link is not a regular file and so does not count as cached: the photo must be fetched and
  // a real file put in the link's place.
  std::filesystem::create_symlink(dir_ / "etc/passwd", Cache() / digest); // a link in its place
  EXPECT_FALSE(BrandingApply(*root_, projection, fetch)); // the second photo does not verify
  EXPECT_EQ(ReadText(Cache() / digest), bytes);
  EXPECT_FALSE(std::filesystem::is_symlink(Cache() / digest));
  EXPECT_FALSE(std::filesystem::exists(Cache() / Digest("x")));
  // The sweep still runs after a failed photo, so the unlisted file is gone although the apply
  // returned false.
  EXPECT_FALSE(std::filesystem::exists(Cache() / "stray"));
  EXPECT_EQ(json::parse(ReadText(Cache() / "branding.json"))["tenantId"], "tenant");
  EXPECT_EQ(logs_.Count("SECURITY"), 1u);
  // A cached photo is not fetched again.
  fetches = 0;
  BrandingApply(*root_, projection, fetch);
  // The first photo is now a regular file and is skipped; the one fetch is the second photo, which
  // was never stored and is tried again.
  EXPECT_EQ(fetches, 1);
  // No display name: the whole cache goes.
  EXPECT_TRUE(BrandingApply(*root_, std::nullopt, fetch));
  EXPECT_FALSE(std::filesystem::exists(Cache()));
}

TEST_F(KioskBrandingTest, ForeignCacheDirectoryIsLeftAlone) {
  if (geteuid() != 0)
    GTEST_SKIP() << "needs root to give the directory another owner";
  std::filesystem::create_directories(Cache());
  WriteText(Cache() / "theirs", "x");
  ASSERT_EQ(chown(Cache().c_str(), 4321, 4321), 0);
  // No photos are listed, so the fetcher is not needed; the refusal has to come from the
  // directory's owner alone.
  auto projection = BrandingProjection({{"displayName", "Acme"}}, "t");
  EXPECT_FALSE(BrandingApply(*root_, projection,
                             [](const std::string&) { return std::optional<std::string>(); }));
  // The owner is checked before the first write and before the sweep, so the foreign file survives
  // and no branding.json appears beside it.
  EXPECT_TRUE(std::filesystem::exists(Cache() / "theirs"));
  EXPECT_FALSE(std::filesystem::exists(Cache() / "branding.json"));
  EXPECT_EQ(logs_.Count("is not owned by uid"), 1u);
}
