// The signed-in user's bearer token must not stay in the process's memory once the parts that held
// it are done: the session record and its copies, the store's stored form on its way to the
// in-memory credential store and back (a later run reads it), the stored form itself once
// replaced or deleted, and an API request's header and body. The
// process's own memory is searched for the token after a save, a read-back, a request and a
// sign-out; the token is made only inside a mapping the search leaves out, as is the search's
// buffer. The same holds for the identity provider's token, from the answer to the code exchange
// on.

#include "app/account/ApiClient.h"
#include "app/account/MicrosoftSignIn.h"
#include "app/account/Session.h"
#include "base/WipingAllocator.h"
#include "platform/core/Clock.h"
#include "platform/core/SerialQueue.h"
#include "platform/core/testing/FakeClock.h"
#include "platform/core/testing/ManualSerialQueue.h"
#include "platform/credentials/CredentialStore.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <map>
#include <random>

namespace Quorvane::Account {
namespace SessionSecretsInMemoryTestLocal {
namespace {

constexpr double kSignedInAt = 1767225600.0;

// A private mapping for the token and the search's buffer.
class Arena {
public:
  static constexpr size_t kSize = size_t{1} << 20;
  Arena() {
    void* p = ::mmap(nullptr, kSize, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    base_ = p == MAP_FAILED ? nullptr : static_cast<char*>(p);
  }
  ~Arena() {
    if (base_ != nullptr)
      ::munmap(base_, kSize);
  }
  char* Base() const { return base_; }
  bool Holds(uintptr_t begin, uintptr_t end) const {
    const auto b = reinterpret_cast<uintptr_t>(base_);
    return begin < b + kSize && b < end;
  }

private:
  char* base_ = nullptr;
};

// How often the needle occurs in the process's readable, writable mappings outside the arena
// (the sanitizer's shadow, a plain mapping of many gigabytes, left out too).
size_t Occurrences(const Arena& arena, std::string_view needle) {
  const int mem = ::open("/proc/self/mem", O_RDONLY | O_CLOEXEC);
  FILE* maps = std::fopen("/proc/self/maps", "re");
  if (mem < 0 || maps == nullptr)
    return SIZE_MAX;
  std::vector<std::pair<uintptr_t, uintptr_t>> ranges;
  char line[512];
  while (std::fgets(line, sizeof line, maps) != nullptr) {
    unsigned long long begin = 0, end = 0;
    char perms[8] = {};
    if (std::sscanf(line, "%llx-%llx %7s", &begin, &end, perms) != 3 || perms[0] != 'r' ||
        perms[1] != 'w' || std::strstr(line, "[vvar") != nullptr ||
        std::strstr(line, "[vsyscall]") != nullptr || end - begin > (uint64_t{8} << 30))
      continue;
    if (!arena.Holds(begin, end))
      ranges.emplace_back(begin, end);
  }
  std::fclose(maps);
  char* buffer = arena.Base() + 4096;
  const size_t window = Arena::kSize - 4096;
  const size_t step = window - needle.size();
  size_t found = 0;
  for (auto [begin, end] : ranges) {
    for (uintptr_t at = begin; at < end; at += step) {
      const ssize_t got =
          ::pread(mem, buffer, std::min<uintptr_t>(window, end - at), static_cast<off_t>(at));
      if (got <= 0)
        continue;
      const char* from = buffer;
      const char* last = buffer + got;
      while (static_cast<size_t>(last - from) >= needle.size()) {
        const void* hit = ::memmem(from, last - from, needle.data(), needle.size());
        if (hit == nullptr)
          break;
        const auto offset = static_cast<size_t>(static_cast<const char*>(hit) - buffer);
        // A hit that starts in the overlap is counted by the next read.
        if (offset < step || at + static_cast<size_t>(got) >= end)
          ++found;
        from = static_cast<const char*>(hit) + 1;
      }
    }
  }
  ::close(mem);
  return found;
}

// A token of `size` characters, `prefix` then random hex digits, made at the arena's start.
std::string_view RandomToken(const Arena& arena, std::string_view prefix, size_t size) {
  char* token = arena.Base();
  std::random_device random;
  const char* kDigits = "0123456789abcdef";
  std::memcpy(token, prefix.data(), prefix.size());
  for (size_t i = prefix.size(); i < size; ++i)
    token[i] = kDigits[random() & 15];
  return {token, size};
}

// Answers every request at once and keeps nothing of it.
class AnsweringHttp final : public Platform::HttpClient {
public:
  Platform::HttpResponse Send(const Platform::HttpRequest& request) override {
    Platform::HttpResponse response;
    response.answered = true;
    response.status = 200;
    response.body = "{}";
    sawBearer_ = false;
    for (const auto& [name, value] : request.headers)
      sawBearer_ = sawBearer_ || (name == "Authorization" && value.size() > 7);
    return response;
  }
  bool SawBearer() const { return sawBearer_; }

private:
  bool sawBearer_ = false;
};

TEST(SessionSecretsInMemory, TheBearerTokenLeavesNoCopyOnceSignedOut) {
  Arena arena;
  ASSERT_NE(arena.Base(), nullptr);
  // A token of the usual length, made only in the arena.
  const std::string_view marker = RandomToken(arena, "qvmarker.", 600);

  // The store the program falls back on without a Secret Service: its blob is the token too.
  Platform::MemoryCredentialStore credentials;
  Platform::FakeClock clock{kSignedInAt};
  Platform::ManualSerialQueue io;
  AnsweringHttp http;
  {
    SessionStore store(credentials, clock, io, [](std::string_view) {});
    QuorvaneSession session;
    session.accessToken = marker;
    session.user = {{"id", "u1"}};
    session.obtainedAt = kSignedInAt;
    store.Save(session);
    io.RunPending();

    // The record is handed out, copied and sent.
    std::optional<QuorvaneSession> current = store.Current();
    ASSERT_TRUE(current);
    ASSERT_EQ(current->accessToken, marker);
    QuorvaneSession copy = *current;
    copy = *current;
    QuorvaneSession moved = std::move(copy);
    copy = std::move(moved);
    ApiClient api(
        {.http = &http,
         .clock = &clock,
         .log = [](std::string_view) {},
         .origins = {"https://auth.test", "https://machines.test", "https://portal.test"}});
    const nlohmann::json body = {{"a", 1}};
    ApiClient::Result answer =
        api.Request("GET", ApiClient::Host::auth, "/me", body, copy.accessToken.View(), "");
    EXPECT_TRUE(answer.answered);
    EXPECT_TRUE(http.SawBearer());

    // A later run reads the stored form back, as the program does at start.
    {
      SessionStore later(credentials, clock, io, [](std::string_view) {});
      std::optional<QuorvaneSession> read = later.Load();
      ASSERT_TRUE(read);
      EXPECT_EQ(read->accessToken, marker);
      EXPECT_EQ(read->UserKey(), "u1");
    }

    store.Clear();
    io.RunPending();
  }
  EXPECT_EQ(Occurrences(arena, marker.substr(0, 64)), 0u)
      << "the token's first bytes are still in memory";
  EXPECT_EQ(Occurrences(arena, marker.substr(300, 64)), 0u)
      << "the middle of the token is still in memory";
}

// Answers the code exchange with the given status and a body that carries `token`, made in one
// block of its final size so that no growth leaves a copy of its own.
class TokenAnsweringHttp final : public Platform::HttpClient {
public:
  TokenAnsweringHttp(int status, std::string_view token) : status_(status), token_(token) {}
  Platform::HttpResponse Send(const Platform::HttpRequest&) override {
    static constexpr std::string_view kHead = R"({"token_type":"Bearer","access_token":")";
    static constexpr std::string_view kTail = R"(","expires_in":3599})";
    Platform::HttpResponse response;
    response.answered = true;
    response.status = status_;
    response.body.reserve(kHead.size() + token_.size() + kTail.size());
    response.body.append(kHead).append(token_).append(kTail);
    return response;
  }

private:
  const int status_;
  const std::string_view token_;
};

TEST(SessionSecretsInMemory, TheProvidersTokenLeavesNoCopyOnceTheExchangeIsDone) {
  Arena arena;
  ASSERT_NE(arena.Base(), nullptr);
  const std::string_view marker = RandomToken(arena, "qvprovider.", 1400);
  SignInEndpoints endpoints;
  endpoints.loginOrigin = "https://login.test";
  endpoints.graphOrigin = "https://graph.test";
  endpoints.clientId = "client-1";

  // Taken (and then dropped by its holder), and refused although the answer carried one.
  for (int status : {200, 400}) {
    SCOPED_TRACE(status);
    {
      TokenAnsweringHttp http(status, marker);
      auto exchanged = MicrosoftSignIn::ExchangeCode(http, endpoints, "code-1", "verifier-1",
                                                     [](std::string_view) {});
      if (status == 200) {
        ASSERT_TRUE(std::holds_alternative<WipedString>(exchanged));
        EXPECT_EQ(std::get<WipedString>(exchanged), marker);
      } else {
        EXPECT_TRUE(std::holds_alternative<MicrosoftAuthError>(exchanged));
      }
    }
    EXPECT_EQ(Occurrences(arena, marker.substr(0, 64)), 0u)
        << "the token's first bytes are still in memory";
    EXPECT_EQ(Occurrences(arena, marker.substr(700, 64)), 0u)
        << "the middle of the token is still in memory";
  }
}

} // namespace
} // namespace SessionSecretsInMemoryTestLocal
} // namespace Quorvane::Account
