// One table of cases run on the memory store and on the Secret Service (gnome-keyring, unlocked,
// on a private bus started for this program).
#include "platform/credentials/SecretCredentialStore.h"

#include "platform/testing/PrivateSessionBus.h"

#include <gtest/gtest.h>

#include <memory>
#include <vector>

using namespace Quorvane::Platform;
using Status = CredentialLookup::Status;

namespace {
Testing::PrivateSessionBus* gBus = nullptr;

// Starts the bus once for the whole program, so every test that needs the keyring shares it.
class KeyringEnvironment : public ::testing::Environment {
public:
  void SetUp() override {
    gBus = new Testing::PrivateSessionBus();
    std::string error;
    // A fatal failure here makes GoogleTest skip the tests instead of running them without a
    // keyring.
    ASSERT_TRUE(gBus->Start({.keyring = true}, &error)) << error;
  }
  void TearDown() override {
    delete gBus;
    gBus = nullptr;
  }
};
// Registered during static initialization, before the tests run; GoogleTest takes ownership of the
// environment and deletes it.
[[maybe_unused]] auto* const gEnvironment =
    ::testing::AddGlobalTestEnvironment(new KeyringEnvironment);

enum class Kind { memory, secretService };

// Each test gets a new store object, but items written to the keyring outlast it until the bus
// goes.
class CredentialStores : public ::testing::TestWithParam<Kind> {
protected:
  void SetUp() override {
    if (GetParam() == Kind::memory)
      store_ = std::make_unique<MemoryCredentialStore>();
    else
      store_ = std::make_unique<SecretCredentialStore>(
          [this](std::string_view line) { lines_.emplace_back(line); });
  }
  std::unique_ptr<CredentialStore> store_;
  std::vector<std::string> lines_;
};
} // namespace

TEST_P(CredentialStores, TheSameContractOnEveryStore) {
  // Distinct services per run so that the keyring starts each test clean.
  const std::string s = "com.quorvane.stream.test." + std::to_string(GetParam() == Kind::memory);
  CredentialStore& store = *store_;

  EXPECT_EQ(store.Lookup(s, "missing").status, Status::missing);
  EXPECT_EQ(store.Read(s, "missing"), std::nullopt);
  EXPECT_TRUE(store.Delete(s, "missing"));

  ASSERT_TRUE(store.Write(s, "user", "first"));
  ASSERT_TRUE(store.Write(s, "user", "second"));
  EXPECT_EQ(store.Read(s, "user"), "second");

  // The length is given because construction from a plain C string would stop at the first NUL and
  // keep only "a"; all five bytes must survive the round trip.
  const std::string withNul("a\0b\0\xff", 5);
  struct Case {
    std::string service, account, data;
  } cases[] = {
      {s, "empty", ""},
      {s, "nul", withNul},
      {s + "ab", "c", "left"},
      {s + "a", "bc", "right"},
      {s, "json", R"({"accessToken":"x","user":{}})"},
  };
  for (const auto& c : cases)
    ASSERT_TRUE(store.Write(c.service, c.account, c.data)) << c.account;
  // Reads start only after all the writes, so that colliding keys would show: joined without a
  // separator, the "left" and "right" pairs both end in "abc", and "right" would have replaced
  // "left".
  for (const auto& c : cases) {
    CredentialLookup got = store.Lookup(c.service, c.account);
    EXPECT_EQ(got.status, Status::found) << c.account;
    EXPECT_EQ(got.data, c.data) << c.account;
  }

  EXPECT_TRUE(store.Delete(s, "user"));
  EXPECT_EQ(store.Read(s, "user"), std::nullopt);
  // The second delete finds nothing and must still report success.
  EXPECT_TRUE(store.Delete(s, "user"));
  EXPECT_EQ(store.Read(s + "ab", "c"), "left"); // others untouched
  // The Secret Service store logs only failed writes, so an empty list confirms there were none;
  // the memory store takes no log at all.
  EXPECT_TRUE(lines_.empty());
}

INSTANTIATE_TEST_SUITE_P(Stores, CredentialStores,
                         ::testing::Values(Kind::memory, Kind::secretService),
                         [](const auto& info) {
                           return info.param == Kind::memory ? "Memory" : "SecretService";
                         });
