#include "app/account/BrandingStore.h"
#include "platform/core/testing/ManualExecutor.h"
#include "platform/core/testing/ManualSerialQueue.h"
#include "platform/http/testing/FakeHttpClient.h"

#include <gtest/gtest.h>

#include <fstream>

namespace Quorvane::Account {
namespace {

using nlohmann::json;
using Platform::FakeHttpClient;
using Platform::HttpRequest;

std::string Photo(int n) {
  return "photo bytes " + std::to_string(n);
}

TEST(TenantBranding, ReadingTable) {
  EXPECT_FALSE(TenantBranding::FromDictionary(nullptr));
  EXPECT_FALSE(TenantBranding::FromDictionary(json::object()));
  EXPECT_FALSE(TenantBranding::FromDictionary({{"displayName", ""}}));
  EXPECT_FALSE(TenantBranding::FromDictionary({{"displayName", 7}}));
  std::string good = Sha256Hex(Photo(1));
  auto b = TenantBranding::FromDictionary(
      {{"displayName", "Acme"},
       {"signInSubtitle", 5},
       {"photos",
        {{{"sha256", good}, {"width", "1920"}, {"height", 1080}},
         {{"sha256", good.substr(1)}},
         {{"sha256", "A" + good.substr(1)}},
         {{"sha256", "g" + good.substr(1)}},
         {{"sha256", good}, {"contentType", "image/png"}, {"width", 1.5}, {"credit", "Ann"}}}}});
  ASSERT_TRUE(b);
  EXPECT_EQ(b->signInSubtitle, "");
  ASSERT_EQ(b->photos.size(), 2u);
  EXPECT_EQ(b->photos[0].contentType, "image/jpeg");
  EXPECT_EQ(b->photos[0].width, 0);
  EXPECT_EQ(b->photos[0].height, 1080);
  EXPECT_EQ(b->photos[1].contentType, "image/png");
  EXPECT_EQ(b->photos[1].width, 0);
  auto d = b->Dictionary();
  ASSERT_EQ(d["photos"].size(), 2u);
  EXPECT_EQ(d["photos"][1]["url"], "quorvane-app://branding/" + good);
  EXPECT_EQ(TenantBranding::FromDictionary(d)->photos, b->photos);
  // Photos that are not all objects give none.
  auto mixed = TenantBranding::FromDictionary(
      {{"displayName", "Acme"}, {"photos", {{{"sha256", good}}, 3}}});
  ASSERT_TRUE(mixed);
  EXPECT_TRUE(mixed->photos.empty());
}

class BrandingStoreTest : public ::testing::Test {
protected:
  void SetUp() override {
    root = std::filesystem::temp_directory_path() /
           ("branding-" + std::to_string(::getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::remove_all(root);
    std::filesystem::create_directories(root / "kiosk");
    main.RunPending();
    ApiClient::Origins origins = ApiClient::Origins::Compiled();
    origins.auth = "https://auth.test";
    store =
        BrandingStore::Create({.main = &main,
                               .worker = &worker,
                               .settings = &settings,
                               .api = {.http = &http,
                                       .clock = &main.Clock(),
                                       .log = [](std::string_view) {},
                                       .origins = origins},
                               .appSupportRoot = root / "support",
                               .kioskFolder = root / "kiosk",
                               .isKioskSession = [this] { return kiosk; },
                               .log = [this](std::string_view line) { lines.emplace_back(line); }});
  }
  void TearDown() override { std::filesystem::remove_all(root); }
  void Serve(const std::string& tenantPath, int n, int status = 200, std::string body = {}) {
    std::string sha = Sha256Hex(Photo(n));
    http.Route("GET", "https://auth.test" + tenantPath + sha, [=](const HttpRequest&) {
      return FakeHttpClient::Reply(status, body.empty() ? Photo(n) : body);
    });
  }
  BrandingPhoto PhotoOf(int n) {
    BrandingPhoto p;
    p.sha256 = Sha256Hex(Photo(n));
    return p;
  }
  void Drain() {
    while (worker.RunPending() + main.RunPending() > 0) {
    }
  }
  std::filesystem::path CacheFile(int n) const {
    return root / "support" / "Quorvane" / "Branding" / Sha256Hex(Photo(n));
  }

  std::filesystem::path root;
  bool kiosk = false;
  Platform::ManualExecutor main;
  Platform::ManualSerialQueue worker;
  Platform::MemorySettings settings;
  FakeHttpClient http;
  std::vector<std::string> lines;
  std::shared_ptr<BrandingStore> store;
};

TEST_F(BrandingStoreTest, PrefetchDownloadsEachMissingPhotoOnceAndChecksIt) {
  Serve("/api/branding/t-1/photos/", 1);
  Serve("/api/branding/t-1/photos/", 2, 200, "other bytes");
  Serve("/api/branding/t-1/photos/", 3, 404);
  std::vector<BrandingPhoto> photos = {PhotoOf(1), PhotoOf(2), PhotoOf(3)};
  store->PrefetchPhotos(photos, "tok", "t-1");
  store->PrefetchPhotos(photos, "tok", "t-1");
  EXPECT_EQ(store->DownloadsUnderWay(), 3u);
  Drain();
  EXPECT_EQ(http.RequestCount(), 3u);
  EXPECT_EQ(store->DownloadsUnderWay(), 0u);
  EXPECT_EQ(store->CachedPhoto(PhotoOf(1).sha256), Photo(1));
  EXPECT_FALSE(std::filesystem::exists(CacheFile(2)));
  std::string n2 = PhotoOf(2).sha256.substr(0, 12), n3 = PhotoOf(3).sha256.substr(0, 12);
  EXPECT_NE(std::find(lines.begin(), lines.end(),
                      "[Branding] SECURITY: fetched photo did not match its digest " + n2 +
                          " \u2014 discarded"),
            lines.end());
  EXPECT_NE(std::find(lines.begin(), lines.end(),
                      "[Branding] could not fetch photo " + n3 + " \u2014 HTTP 404"),
            lines.end());
  EXPECT_EQ(http.Requests()[0].Header("Authorization"), "Bearer tok");
  // Cached now: a later prefetch asks only for what is still missing.
  store->PrefetchPhotos(photos, "tok", "t-1");
  Drain();
  EXPECT_EQ(http.RequestCount(), 5u);
}

TEST_F(BrandingStoreTest, TenantIdIsOneEscapedSegment) {
  Serve("/api/branding/a%2F..%2Fb%3Fx/photos/", 1);
  store->PrefetchPhotos({PhotoOf(1)}, "tok", "a/../b?x");
  Drain();
  ASSERT_EQ(http.RequestCount(), 1u);
  EXPECT_TRUE(store->CachedPhoto(PhotoOf(1).sha256));
  store->PrefetchPhotos({PhotoOf(2)}, "tok", ""); // no tenant: nothing
  Drain();
  EXPECT_EQ(http.RequestCount(), 1u);
}

TEST_F(BrandingStoreTest, RememberedBrandingLeavesOutATamperedPhoto) {
  Serve("/api/branding/t-1/photos/", 1);
  Serve("/api/branding/t-1/photos/", 2);
  TenantBranding b{"Acme", "Welcome", {PhotoOf(1), PhotoOf(2)}};
  store->Remember("t-1", b);
  store->PrefetchPhotos(b.photos, "tok", "t-1");
  Drain();
  std::ofstream(CacheFile(2), std::ios::trunc) << "altered";
  lines.clear();
  auto remembered = store->RememberedBranding();
  ASSERT_TRUE(remembered);
  ASSERT_EQ(remembered->photos.size(), 1u);
  EXPECT_EQ(remembered->photos[0], PhotoOf(1));
  EXPECT_FALSE(std::filesystem::exists(CacheFile(2)));
  EXPECT_EQ(lines,
            std::vector<std::string>{"[Branding] cached photo " + PhotoOf(2).sha256.substr(0, 12) +
                                     " failed verification \u2014 discarding"});
  EXPECT_EQ(store->LastTenantId(), "t-1");
  store->ForgetRemembered();
  EXPECT_FALSE(store->RememberedBranding());
  EXPECT_FALSE(std::filesystem::exists(CacheFile(1)));
  EXPECT_FALSE(store->CachedPhoto("../../etc/passwd"));
}

TEST_F(BrandingStoreTest, KioskSessionOnlyReadsTheHelpersCache) {
  TenantBranding user{"User Org", "", {}};
  store->Remember("t-user", user);
  kiosk = true;
  std::string good = Photo(1), bad = Photo(2);
  std::ofstream(root / "kiosk" / Sha256Hex(good)) << good;
  std::ofstream(root / "kiosk" / Sha256Hex(bad)) << "tampered";
  json record = TenantBranding{"Kiosk Org", "", {PhotoOf(1), PhotoOf(2)}}.Dictionary();
  record["tenantId"] = "t-kiosk";
  std::ofstream(root / "kiosk" / "branding.json") << record.dump();

  EXPECT_EQ(store->LastTenantId(), "t-kiosk");
  auto b = store->RememberedBranding();
  ASSERT_TRUE(b);
  EXPECT_EQ(b->displayName, "Kiosk Org");
  ASSERT_EQ(b->photos.size(), 1u);
  EXPECT_TRUE(std::filesystem::exists(root / "kiosk" / Sha256Hex(bad))); // never deleted
  EXPECT_TRUE(lines.empty());

  store->Remember("t-other", user);
  store->ForgetRemembered();
  store->PrefetchPhotos({PhotoOf(3)}, "tok", "t-kiosk");
  Drain();
  EXPECT_EQ(http.RequestCount(), 0u);
  kiosk = false;
  EXPECT_EQ(store->LastTenantId(), "t-user");
}

} // namespace
} // namespace Quorvane::Account
