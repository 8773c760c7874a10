// Token expiry, the session's stored form and the session store, including a save racing the
// expiry check of Current().
#include "app/account/Session.h"
#include "platform/core/JsonText.h"

#include "platform/core/Clock.h"
#include "platform/core/testing/FakeClock.h"
#include "platform/core/testing/ManualExecutor.h"
#include "platform/core/testing/ManualSerialQueue.h"
#include "platform/credentials/CredentialStore.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <future>
#include <thread>

using namespace Quorvane;
using namespace Quorvane::Account;
using nlohmann::json;

namespace {
std::string Base64Url(const std::string& bytes) {
  static const char kAlphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  std::string out;
  size_t i = 0;
  for (; i + 2 < bytes.size(); i += 3) {
    uint32_t v = (uint8_t(bytes[i]) << 16) | (uint8_t(bytes[i + 1]) << 8) | uint8_t(bytes[i + 2]);
    for (int k = 3; k >= 0; --k)
      out.push_back(kAlphabet[(v >> (6 * k)) & 63]);
  }
  if (bytes.size() - i == 1) {
    uint32_t v = uint8_t(bytes[i]) << 16;
    out += {kAlphabet[(v >> 18) & 63], kAlphabet[(v >> 12) & 63]};
  } else if (bytes.size() - i == 2) {
    uint32_t v = (uint8_t(bytes[i]) << 16) | (uint8_t(bytes[i + 1]) << 8);
    out += {kAlphabet[(v >> 18) & 63], kAlphabet[(v >> 12) & 63], kAlphabet[(v >> 6) & 63]};
  }
  return out;
}

std::string Jwt(const std::string& payload) {
  return Base64Url(R"({"alg":"HS256","typ":"JWT"})") + "." + Base64Url(payload) + ".c2ln";
}

constexpr double kNow = 1767225600.0;
constexpr double kDay = 86400.0;
} // namespace

TEST(TokenExpiry, ReadsExpFromThePayloadOnly) {
  struct Case {
    std::string name, token;
    std::optional<double> expiry;
  } cases[] = {
      {"exp", Jwt(R"({"exp":1767225600})"), 1767225600.0},
      {"fractional exp", Jwt(R"({"exp":1767225600.5,"sub":"u"})"), 1767225600.5},
      {"two pieces", Base64Url("{}") + "." + Base64Url(R"({"exp":5})"), 5.0},
      {"no dots", Base64Url(R"({"exp":5})"), std::nullopt},
      {"exp as text", Jwt(R"({"exp":"1767225600"})"), std::nullopt},
      {"exp as bool", Jwt(R"({"exp":true})"), std::nullopt},
      {"no exp", Jwt(R"({"sub":"u"})"), std::nullopt},
      {"payload not base64", "a.!!!!.c", std::nullopt},
      {"payload not json", "a." + Base64Url("not json") + ".c", std::nullopt},
      {"payload an array", "a." + Base64Url("[1]") + ".c", std::nullopt},
      // An empty payload stays empty: the signature is never read as the payload.
      {"empty payload", "a.." + Base64Url(R"({"exp":5})"), std::nullopt},
      {"empty", "", std::nullopt},
      {"standard alphabet", "a." + Base64Url(R"({"exp":7,"x":"??>"})") + ".c", 7.0},
  };
  for (const auto& c : cases)
    EXPECT_EQ(TokenExpiry(c.token), c.expiry) << c.name;
}

TEST(QuorvaneSession, ExpiryByTokenOrThirtyDays) {
  struct Case {
    std::string name, token;
    double obtainedAt;
    bool expired;
  } cases[] = {
      {"exp a second ago", Jwt(R"({"exp":1767225599})"), kNow, true},
      {"exp now", Jwt(R"({"exp":1767225600})"), kNow, true},
      {"exp in a second", Jwt(R"({"exp":1767225601})"), kNow - 90 * kDay, false},
      {"no exp, exactly 30 days", Jwt(R"({"sub":1})"), kNow - 30 * kDay, false},
      {"no exp, 30 days and a second", Jwt(R"({"sub":1})"), kNow - 30 * kDay - 1, true},
      {"no dots, fresh", "opaque", kNow - 1, false},
      {"exp as text falls back", Jwt(R"({"exp":"0"})"), kNow - 29 * kDay, false},
      {"never obtained, no exp", "opaque", 0, true},
  };
  for (const auto& c : cases) {
    QuorvaneSession s;
    s.accessToken = c.token;
    s.obtainedAt = c.obtainedAt;
    EXPECT_EQ(s.IsExpired(kNow), c.expired) << c.name;
  }
}

TEST(QuorvaneSession, DecodesTheStoredFormAndFallsBack) {
  struct Case {
    std::string name, blob;
    bool decodes;
    std::string provider, userKey, email;
    double obtainedAt;
  } cases[] = {
      {"full",
       R"({"accessToken":"t","user":{"id":"u1","email":"A@x"},"tenant":{"id":"t1"},)"
       R"("provider":"microsoft","obtainedAt":12.5})",
       true, "microsoft", "u1", "A@x", 12.5},
      {"no provider, no user", R"({"accessToken":"t","obtainedAt":3})", true, "unknown",
       "unknown-user", "", 3},
      {"empty id tries _id", R"({"accessToken":"t","user":{"id":"","_id":"m2"}})", true, "unknown",
       "m2", "", 0},
      {"email lower-cased as key", R"({"accessToken":"t","user":{"email":"Ann@X.org"}})", true,
       "unknown", "ann@x.org", "Ann@X.org", 0},
      {"empty email beats upn",
       R"({"accessToken":"t","user":{"email":"","userPrincipalName":"u@p"}})", true, "unknown",
       "unknown-user", "", 0},
      {"upn", R"({"accessToken":"t","user":{"userPrincipalName":"U@P"}})", true, "unknown", "u@p",
       "U@P", 0},
      {"user not an object", R"({"accessToken":"t","user":[1],"obtainedAt":"5"})", true, "unknown",
       "unknown-user", "", 0},
      {"obtainedAt a bool", R"({"accessToken":"t","obtainedAt":true})", true, "unknown",
       "unknown-user", "", 0},
      {"empty token", R"({"accessToken":"","user":{}})", false, "", "", "", 0},
      {"token a number", R"({"accessToken":5})", false, "", "", "", 0},
      {"array", R"([{"accessToken":"t"}])", false, "", "", "", 0},
      {"not json", "accessToken=t", false, "", "", "", 0},
  };
  for (const auto& c : cases) {
    auto s = QuorvaneSession::Decode(c.blob);
    ASSERT_EQ(s.has_value(), c.decodes) << c.name;
    if (!s)
      continue;
    EXPECT_EQ(s->provider, c.provider) << c.name;
    EXPECT_EQ(s->UserKey(), c.userKey) << c.name;
    EXPECT_EQ(s->Email(), c.email) << c.name;
    EXPECT_EQ(s->obtainedAt, c.obtainedAt) << c.name;
  }
}

TEST(QuorvaneSession, EncodeRoundTripsAndRefusesTextThatIsNotUtf8) {
  QuorvaneSession s;
  s.accessToken = Jwt(R"({"exp":1})");
  s.user = {{"id", "u1"}, {"n", 3}};
  s.tenant = {{"name", "Lab"}};
  s.obtainedAt = kNow + 0.25;
  s.provider = "magic-link";
  auto blob = s.Encode();
  ASSERT_TRUE(blob);
  auto back = QuorvaneSession::Decode(*blob);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->accessToken, s.accessToken);
  EXPECT_EQ(back->user, s.user);
  EXPECT_EQ(back->tenant, s.tenant);
  EXPECT_EQ(back->obtainedAt, s.obtainedAt);
  EXPECT_EQ(back->provider, s.provider);
  EXPECT_EQ(json::parse(*blob).size(), 5u);

  // A name that is not UTF-8 must not cost the user the stored session.
  s.user["name"] = std::string("\xff\xfe");
  ASSERT_TRUE(s.Encode());
  EXPECT_EQ(json::parse(*s.Encode())["user"]["name"], "\xef\xbf\xbd\xef\xbf\xbd");
}

namespace {
class SessionStoreTest : public ::testing::Test {
protected:
  Platform::MemoryCredentialStore credentials_;
  Platform::FakeClock clock_{kNow};
  std::vector<std::string> lines_;
  Platform::ManualSerialQueue io_; // the writes land when the test runs it
  SessionStore store_{credentials_, clock_, io_,
                      [this](std::string_view l) { lines_.emplace_back(l); }};

  QuorvaneSession Fresh(const std::string& id = "u1") {
    QuorvaneSession s;
    s.accessToken = Jwt(R"({"exp":1767229200})"); // an hour after kNow
    s.user = {{"id", id}};
    s.obtainedAt = kNow;
    s.provider = "microsoft";
    return s;
  }
};
} // namespace

TEST_F(SessionStoreTest, SavesLoadsAndClears) {
  EXPECT_EQ(store_.Load(), std::nullopt);
  store_.Save(Fresh());
  EXPECT_FALSE(credentials_.Read(SessionStore::kService, SessionStore::kAccount))
      << "written behind";
  io_.RunPending();
  EXPECT_TRUE(credentials_.Read(SessionStore::kService, SessionStore::kAccount));
  // The cache answers without the store.
  credentials_.Delete(SessionStore::kService, SessionStore::kAccount);
  EXPECT_EQ(store_.Load()->UserKey(), "u1");
  store_.Clear();
  EXPECT_EQ(store_.Load(), std::nullopt);

  // A later run reads the blob back.
  SessionStore other(credentials_, clock_, io_, [](std::string_view) {});
  store_.Save(Fresh("u2"));
  io_.RunPending();
  EXPECT_EQ(other.Current()->UserKey(), "u2");
}

TEST_F(SessionStoreTest, AnExpiredSessionIsLoggedClearedAndNotHandedOut) {
  credentials_.Write(SessionStore::kService, SessionStore::kAccount,
                     R"({"accessToken":"opaque","user":{"id":"u"}})"); // no obtainedAt
  EXPECT_TRUE(store_.Load()); // Load hands out expired sessions
  EXPECT_EQ(store_.Current(), std::nullopt);
  EXPECT_EQ(lines_, std::vector<std::string>{"[Auth] stored session expired — clearing"});
  io_.RunPending();
  EXPECT_EQ(credentials_.Count(), 0u);
  EXPECT_EQ(store_.Current(), std::nullopt);
  EXPECT_EQ(lines_.size(), 1u);

  clock_.AdvanceSeconds(3600); // Fresh()'s token expires now
  store_.Save(Fresh());
  EXPECT_EQ(store_.Current(), std::nullopt);
}

// Whoever holds a signed-in session's token is told when that session ends, after the store
// already answers the new state, and never for a save that keeps the same token.
TEST_F(SessionStoreTest, EachEndOfASignedInSessionIsTold) {
  std::vector<bool> signedInWhenTold;
  store_.WatchEnds([&] { signedInWhenTold.push_back(store_.Current().has_value()); });
  EXPECT_EQ(store_.Load(), std::nullopt);
  QuorvaneSession other = Fresh("u2");
  other.accessToken = Jwt(R"({"exp":1767229201})");

  struct Step {
    const char* name;
    std::function<void()> act;
    std::vector<bool> told; // all told so far
  } steps[] = {
      {"a first sign-in", [&] { store_.Save(Fresh()); }, {}},
      {"the same token saved again", [&] { store_.Save(Fresh()); }, {}},
      {"another user's session", [&] { store_.Save(other); }, {true}},
      {"a sign-out", [&] { store_.Clear(); }, {true, false}},
      {"the session expiring",
       [&] {
         store_.Save(Fresh());
         clock_.AdvanceSeconds(3600);
         EXPECT_EQ(store_.Current(), std::nullopt);
       },
       {true, false, false}},
  };
  for (const auto& step : steps) {
    step.act();
    EXPECT_EQ(signedInWhenTold, step.told) << step.name;
  }
}

TEST_F(SessionStoreTest, AnUndecodableBlobReadsAsSignedOutAndStays) {
  credentials_.Write(SessionStore::kService, SessionStore::kAccount, R"({"accessToken":""})");
  EXPECT_EQ(store_.Current(), std::nullopt);
  EXPECT_EQ(credentials_.Count(), 1u);
  EXPECT_TRUE(lines_.empty());
}

TEST_F(SessionStoreTest, ASaveRacingTheExpiryCheckIsNeverDeleted) {
  QuorvaneSession expired = Fresh("old");
  expired.accessToken = Jwt(R"({"exp":1})");
  for (int round = 0; round < 300; ++round) {
    store_.Save(expired);
    std::atomic<bool> go{false};
    std::thread checker([&] {
      while (!go.load()) {
      }
      for (int i = 0; i < 3; ++i)
        store_.Current();
    });
    go = true;
    store_.Save(Fresh("new"));
    checker.join();
    io_.RunPending();
    auto current = store_.Current();
    ASSERT_TRUE(current) << "round " << round;
    ASSERT_EQ(current->UserKey(), "new") << "round " << round;
    auto stored =
        QuorvaneSession::Decode(*credentials_.Read(SessionStore::kService, SessionStore::kAccount));
    ASSERT_EQ(stored->UserKey(), "new") << "round " << round;
  }
}

namespace {
// A clock that, the first time the store asks it for the time, starts a save on another thread
// and gives that save a moment to land: the ask falls between reading the session and removing an
// expired one, which is where a save must not slip in.
class SaveWhileCheckingClock final : public Platform::Clock {
public:
  std::function<void()> save;
  std::thread saver;

  std::chrono::system_clock::time_point WallNow() override {
    if (save && !saver.joinable()) {
      std::promise<void> saved;
      auto done = saved.get_future();
      saver = std::thread([this, saved = std::move(saved)]() mutable {
        save();
        saved.set_value();
      });
      // The store's lock, when held, keeps the save out. No barrier exists: a save held at the
      // lock gives no sign, so it gets a window to land in, which a wrong store fails within.
      done.wait_for(std::chrono::milliseconds(200));
    }
    return std::chrono::system_clock::time_point(
        std::chrono::duration_cast<std::chrono::system_clock::duration>(
            std::chrono::duration<double>(kNow)));
  }
  std::chrono::steady_clock::time_point MonotonicNow() override { return {}; }
};
} // namespace

namespace {
// The desktop's store as slow as a keyring prompt: its lookups wait until the test opens them;
// every call notes its thread.
class SlowCredentialStore final : public Platform::CredentialStore {
public:
  bool Write(const std::string& s, const std::string& a, const std::string& d) override {
    Note();
    return inner.Write(s, a, d);
  }
  Platform::CredentialLookup Lookup(const std::string& s, const std::string& a) override {
    Note();
    std::unique_lock lock(mutex_);
    opened_.wait(lock, [this] { return open_; });
    return inner.Lookup(s, a);
  }
  bool Delete(const std::string& s, const std::string& a) override {
    Note();
    return inner.Delete(s, a);
  }
  void Open() {
    std::lock_guard lock(mutex_);
    open_ = true;
    opened_.notify_all();
  }
  std::vector<std::thread::id> Callers() {
    std::lock_guard lock(mutex_);
    return callers_;
  }
  Platform::MemoryCredentialStore inner;

private:
  void Note() {
    std::lock_guard lock(mutex_);
    callers_.push_back(std::this_thread::get_id());
  }
  std::mutex mutex_; // guards the fields below; leaf
  std::condition_variable opened_;
  bool open_ = false;
  std::vector<std::thread::id> callers_;
};
} // namespace

// The main thread never waits for the credential store: while the store still holds the start's
// read, signing in and out and asking for the session answer from memory; the writes follow on
// the io queue in the order they were made, and the late read does not undo them.
TEST(SessionStore, TheMainThreadNeverWaitsForTheCredentialStore) {
  SlowCredentialStore credentials;
  QuorvaneSession earlier;
  earlier.accessToken = Jwt(R"({"exp":1767229200})");
  earlier.user = {{"id", "stored"}};
  earlier.obtainedAt = kNow;
  credentials.inner.Write(SessionStore::kService, SessionStore::kAccount, *earlier.Encode());
  Platform::FakeClock clock{kNow};
  Platform::ManualExecutor main;
  main.RunPending(); // this thread is the main one
  std::optional<SessionStore> store;
  {
    Platform::ThreadSerialQueue io("com.quorvane.test.session-io");
    store.emplace(credentials, clock, io, [](std::string_view) {});
    bool preloaded = false;
    store->Preload(main, [&] { preloaded = true; });

    QuorvaneSession fresh = earlier;
    fresh.user = {{"id", "new"}};
    store->Save(fresh); // the store's read is still out: this answers at once
    EXPECT_EQ(store->Current()->UserKey(), "new");
    store->Clear();
    EXPECT_EQ(store->Current(), std::nullopt);
    store->Save(fresh);

    credentials.Open();
    for (int i = 0; i < 10000 && !preloaded; ++i) {
      main.RunPending();
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    ASSERT_TRUE(preloaded);
    EXPECT_EQ(store->Current()->UserKey(), "new") << "the start's read came too late to count";
  } // the io queue finishes its writes
  auto stored = credentials.inner.Read(SessionStore::kService, SessionStore::kAccount);
  ASSERT_TRUE(stored);
  EXPECT_EQ(QuorvaneSession::Decode(*stored)->UserKey(), "new");
  auto callers = credentials.Callers();
  EXPECT_EQ(callers.size(), 4u) << "the read, a write, a delete, a write";
  for (auto id : callers)
    EXPECT_NE(id, std::this_thread::get_id());
}

TEST(SessionStore, ASaveBetweenTheExpiryTestAndTheRemovalSurvives) {
  Platform::MemoryCredentialStore credentials;
  SaveWhileCheckingClock clock;
  Platform::ManualSerialQueue io;
  SessionStore store(credentials, clock, io, [](std::string_view) {});
  QuorvaneSession expired;
  expired.accessToken = Jwt(R"({"exp":1})");
  expired.user = {{"id", "old"}};
  store.Save(expired);
  QuorvaneSession fresh = expired;
  fresh.accessToken = Jwt(R"({"exp":1767229200})");
  fresh.user = {{"id", "new"}};
  clock.save = [&] { store.Save(fresh); };

  EXPECT_EQ(store.Current(), std::nullopt); // it found the expired one
  clock.saver.join();
  io.RunPending();
  auto current = store.Load();
  ASSERT_TRUE(current);
  EXPECT_EQ(current->UserKey(), "new");
  auto stored = credentials.Read(SessionStore::kService, SessionStore::kAccount);
  ASSERT_TRUE(stored);
  EXPECT_EQ(QuorvaneSession::Decode(*stored)->UserKey(), "new");
}

// A stored session nested deeper than any real one is refused before anything copies it.
TEST(AccountJson, TextNestedDeeperThanAnyAnswerIsNotJson) {
  const std::string deep = std::string(200000, '[') + "1" + std::string(200000, ']');
  EXPECT_EQ(QuorvaneSession::Decode(R"({"accessToken":"t","user":)" + deep + "}"), std::nullopt);
  EXPECT_EQ(TokenExpiry("a." + std::string(100, 'W') + ".c"), std::nullopt);
}
