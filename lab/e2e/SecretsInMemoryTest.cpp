// What a connect is given in confidence (the session token, the binding key, the relay secrets,
// the resume ticket) must not stay in the client's memory once it is no longer needed: the
// process's own memory is searched for them after a connect whose race failed, after one that
// succeeded, and after the client is freed.
//
// The lab runs in a child process (this program again, running only SecretsLabChild.Serve), so
// that its own copies of the secrets are not in the memory searched. It hands the secrets over
// masked; they are unmasked only into a mapping the search leaves out, as is the search's own
// buffer.
//
// The one copy not counted: what sits in a heap block the TLS library allocated and freed itself.
// It decrypts records in place in buffers it takes from malloc and frees without wiping (on
// purpose, by its own account), and offers no way to wipe them; the client has it release them as
// soon as they are empty, so that the next record reuses the memory. Such copies are found through
// the sanitizer's allocation records and named in the test's output, not counted.

#include <gtest/gtest.h>

#include <dlfcn.h>
// GCC says it builds with the address sanitizer through a macro; clang before 16 only answers
// __has_feature.
#if defined(__SANITIZE_ADDRESS__)
#define QV_SECRETS_TEST_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define QV_SECRETS_TEST_ASAN 1
#endif
#endif
#if defined(QV_SECRETS_TEST_ASAN)
#include <sanitizer/asan_interface.h>
#endif

#include <fcntl.h>
#include <spawn.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <signal.h>
#include <string>
#include <vector>

#include "lab/up/LabWorld.h"
#include "transport/api/quorvane_transport.h"

extern char** environ;

namespace Quorvane::Lab {
namespace SecretsInMemoryTestLocal {
namespace {

constexpr uint8_t kMask = 0x5A;
constexpr const char* kChildFlag = "QV_SECRETS_LAB_CHILD";
constexpr int kChildIn = 3;
constexpr int kChildOut = 4;

std::string MaskedHex(const uint8_t* data, size_t size) {
  static const char* kDigits = "0123456789abcdef";
  std::string out;
  for (size_t i = 0; i < size; ++i) {
    const uint8_t b = data[i] ^ kMask;
    out.push_back(kDigits[b >> 4]);
    out.push_back(kDigits[b & 15]);
  }
  return out;
}

bool ReadLine(int fd, std::string& line) {
  line.clear();
  char c = 0;
  for (;;) {
    const ssize_t n = ::read(fd, &c, 1);
    if (n < 0 && errno == EINTR)
      continue;
    if (n <= 0)
      return !line.empty();
    if (c == '\n')
      return true;
    line.push_back(c);
  }
}

bool WriteLine(int fd, const std::string& line) {
  const std::string text = line + "\n";
  size_t at = 0;
  while (at < text.size()) {
    const ssize_t n = ::write(fd, text.data() + at, text.size() - at);
    if (n < 0 && errno == EINTR)
      continue;
    if (n <= 0)
      return false;
    at += static_cast<size_t>(n);
  }
  return true;
}

// The lab, in the child: a world whose every path starts cut, so the first connect's race fails;
// "open" restores the paths; "secrets" answers with what the service has handed out so far.
TEST(SecretsLabChild, Serve) {
  if (std::getenv(kChildFlag) == nullptr)
    GTEST_SKIP() << "the lab of SecretsInMemoryTest, run by it in a process of its own";
  ::prctl(PR_SET_PDEATHSIG, SIGTERM);
  LabWorldOptions options;
  options.impaired = true;
  LabWorld world(options);
  ASSERT_TRUE(world.Start().IsOk());
  world.CutEverything();
  world.CutNewLinks(true);
  std::mutex mutex;
  std::vector<std::string> secrets; // "secret <name> <masked hex>", guarded by mutex
  world.Rendezvous().SetSecretsObserver([&](const Rdv::Bytes32& bind, const std::string& ticket,
                                            const std::vector<Rdv::RelayInfo>& relays) {
    std::lock_guard<std::mutex> lock(mutex);
    secrets.push_back("secret bind " + MaskedHex(bind.data(), bind.size()));
    secrets.push_back("secret ticket " +
                      MaskedHex(reinterpret_cast<const uint8_t*>(ticket.data()), ticket.size()));
    for (const Rdv::RelayInfo& relay : relays)
      secrets.push_back("secret relay " + MaskedHex(relay.secret.data(), relay.secret.size()));
  });
  const std::string token = world.SessionToken();
  ASSERT_TRUE(WriteLine(kChildOut, "url " + world.RendezvousUrl()));
  ASSERT_TRUE(WriteLine(kChildOut, "ca " + world.CaFile().string()));
  ASSERT_TRUE(WriteLine(kChildOut, "stun " + world.StunEndpoint()));
  ASSERT_TRUE(WriteLine(kChildOut, "machine " + world.MachineId()));
  ASSERT_TRUE(
      WriteLine(kChildOut, "token " + MaskedHex(reinterpret_cast<const uint8_t*>(token.data()),
                                                token.size())));
  ASSERT_TRUE(WriteLine(kChildOut, "ready"));
  std::string command;
  while (ReadLine(kChildIn, command)) {
    if (command == "open") {
      if (world.RelayLink() != nullptr)
        world.RelayLink()->Restore();
      world.CutNewLinks(false);
      WriteLine(kChildOut, "ok");
    } else if (command == "secrets") {
      std::lock_guard<std::mutex> lock(mutex);
      for (const std::string& line : secrets)
        WriteLine(kChildOut, line);
      secrets.clear();
      WriteLine(kChildOut, "end");
    }
  }
  world.Stop();
}

// A private mapping for the search's buffer and the unmasked secrets; the search leaves it out.
class Arena {
public:
  static constexpr size_t kSize = size_t{4} << 20;
  static constexpr size_t kScanBuffer = size_t{2} << 20;
  Arena() {
    void* p = ::mmap(nullptr, kSize, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    base_ = p == MAP_FAILED ? nullptr : static_cast<uint8_t*>(p);
  }
  ~Arena() {
    if (base_ != nullptr)
      ::munmap(base_, kSize);
  }
  bool Ok() const { return base_ != nullptr; }
  uintptr_t Begin() const { return reinterpret_cast<uintptr_t>(base_); }
  uintptr_t End() const { return Begin() + kSize; }
  uint8_t* ScanBuffer() { return base_; }
  // Unmasks a secret the child sent into the arena; empty span when it does not fit.
  std::pair<const uint8_t*, size_t> Unmask(const std::string& maskedHex) {
    const size_t size = maskedHex.size() / 2;
    if (used_ + size > kSize - kScanBuffer)
      return {nullptr, 0};
    uint8_t* at = base_ + kScanBuffer + used_;
    for (size_t i = 0; i < size; ++i)
      at[i] = static_cast<uint8_t>(std::stoul(maskedHex.substr(2 * i, 2), nullptr, 16)) ^ kMask;
    used_ += size + 1;
    return {at, size};
  }

private:
  uint8_t* base_ = nullptr;
  size_t used_ = 0;
};

struct Needle {
  std::string name;
  const uint8_t* bytes = nullptr;
  size_t size = 0;
  size_t found = 0;
  size_t inTlsBuffers = 0; // not counted in found: see the top of the file
  size_t onStacks = 0;     // the part of found on a thread's stack
};

bool OnAThreadsStack(uintptr_t address) {
#if defined(QV_SECRETS_TEST_ASAN)
  char name[64] = {};
  void* region = nullptr;
  size_t size = 0;
  const char* kind =
      __asan_locate_address(reinterpret_cast<void*>(address), name, sizeof name, &region, &size);
  return kind != nullptr && std::strcmp(kind, "stack") == 0;
#else
  (void)address;
  return false;
#endif
}

// Whether the address lies in a heap block the TLS library allocated itself.
bool InTlsLibraryBlock(uintptr_t address) {
#if defined(QV_SECRETS_TEST_ASAN)
  void* trace[4] = {};
  int thread = 0;
  const size_t frames = __asan_get_alloc_stack(reinterpret_cast<void*>(address), trace, 4, &thread);
  for (size_t i = 0; i < frames && i < 3; ++i) {
    Dl_info info{};
    if (dladdr(trace[i], &info) != 0 && info.dli_fname != nullptr &&
        (std::strstr(info.dli_fname, "libssl") != nullptr ||
         std::strstr(info.dli_fname, "libcrypto") != nullptr))
      return true;
  }
#else
  (void)address;
#endif
  return false;
}

// Counts each needle's occurrences in every readable, writable mapping of this process but the
// arena and the sanitizer's shadow reservations (a plain mapping of many gigabytes).
void Search(Arena& arena, std::vector<Needle>& needles) {
  size_t longest = 1;
  for (Needle& n : needles) {
    n.found = 0;
    n.inTlsBuffers = 0;
    n.onStacks = 0;
    longest = std::max(longest, n.size);
  }
  const int mem = ::open("/proc/self/mem", O_RDONLY | O_CLOEXEC);
  ASSERT_GE(mem, 0);
  FILE* maps = std::fopen("/proc/self/maps", "re");
  ASSERT_NE(maps, nullptr);
  std::vector<std::pair<uintptr_t, uintptr_t>> ranges;
  char line[512];
  while (std::fgets(line, sizeof line, maps) != nullptr) {
    unsigned long long begin = 0, end = 0;
    char perms[8] = {};
    if (std::sscanf(line, "%llx-%llx %7s", &begin, &end, perms) != 3)
      continue;
    if (perms[0] != 'r' || perms[1] != 'w')
      continue;
    if (std::strstr(line, "[vvar") != nullptr || std::strstr(line, "[vsyscall]") != nullptr)
      continue;
    if (end - begin > (uint64_t{8} << 30))
      continue;
    ranges.emplace_back(static_cast<uintptr_t>(begin), static_cast<uintptr_t>(end));
  }
  std::fclose(maps);
  uint8_t* buffer = arena.ScanBuffer();
  const size_t step = Arena::kScanBuffer - longest;
  for (auto [begin, end] : ranges) {
    if (begin < arena.End() && arena.Begin() < end)
      continue;
    for (uintptr_t at = begin; at < end; at += step) {
      const size_t want = std::min<uintptr_t>(Arena::kScanBuffer, end - at);
      const ssize_t got = ::pread(mem, buffer, want, static_cast<off_t>(at));
      if (got <= 0)
        continue;
      for (Needle& n : needles) {
        const uint8_t* from = buffer;
        const uint8_t* last = buffer + got;
        while (static_cast<size_t>(last - from) >= n.size) {
          const void* hit = ::memmem(from, static_cast<size_t>(last - from), n.bytes, n.size);
          if (hit == nullptr)
            break;
          const auto offset = static_cast<size_t>(static_cast<const uint8_t*>(hit) - buffer);
          // A hit that starts in the overlap is counted by the next read.
          if (offset < step || at + static_cast<size_t>(got) >= end) {
            const uintptr_t where = at + offset;
            ++(InTlsLibraryBlock(where) ? n.inTlsBuffers : n.found);
            n.onStacks += OnAThreadsStack(where) ? 1 : 0;
          }
          from = static_cast<const uint8_t*>(hit) + 1;
        }
      }
    }
  }
  ::close(mem);
}

// heapOnly: copies left on a live thread's stack are not counted.
std::string Found(const std::vector<Needle>& needles, bool heapOnly = false) {
  std::string out;
  for (const Needle& n : needles) {
    const size_t found = heapOnly ? n.found - n.onStacks : n.found;
    if (found != 0)
      out += " " + n.name + "=" + std::to_string(found);
  }
  return out.empty() ? " none" : out;
}

// Told, not counted.
void TellTlsCopies(const std::vector<Needle>& needles, const char* when) {
  std::string out;
  for (const Needle& n : needles)
    if (n.inTlsBuffers != 0)
      out += " " + n.name + "=" + std::to_string(n.inTlsBuffers);
  if (!out.empty())
    std::printf("copies in the TLS library's freed record buffers %s:%s\n", when, out.c_str());
}

class SecretsInMemoryTest : public ::testing::Test {
protected:
  void SetUp() override {
    ASSERT_TRUE(arena_.Ok());
    std::string pattern =
        (std::filesystem::temp_directory_path() / "quorvane-secrets-XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    dataHome_ = pattern;
    ::setenv("XDG_DATA_HOME", dataHome_.c_str(), 1);
    StartChild();
  }
  void TearDown() override {
    if (session_ != nullptr) {
      ct_session_close(session_);
      ct_session_free(session_);
    }
    if (client_ != nullptr)
      ct_client_free(client_);
    if (toChild_ >= 0)
      ::close(toChild_);
    if (fromChild_ >= 0)
      ::close(fromChild_);
    if (child_ > 0) {
      int status = 0;
      ::waitpid(child_, &status, 0);
    }
    std::error_code ec;
    std::filesystem::remove_all(dataHome_, ec);
  }

  void StartChild() {
    int down[2], up[2];
    ASSERT_EQ(::pipe2(down, O_CLOEXEC), 0);
    ASSERT_EQ(::pipe2(up, O_CLOEXEC), 0);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, down[0], kChildIn);
    posix_spawn_file_actions_adddup2(&actions, up[1], kChildOut);
    std::vector<std::string> env;
    for (char** e = environ; *e != nullptr; ++e)
      env.emplace_back(*e);
    env.push_back(std::string(kChildFlag) + "=1");
    std::vector<char*> envp;
    for (auto& e : env)
      envp.push_back(e.data());
    envp.push_back(nullptr);
    std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
    std::string filter = "--gtest_filter=SecretsLabChild.Serve";
    char* argv[] = {self.data(), filter.data(), nullptr};
    const int rc = ::posix_spawn(&child_, self.c_str(), &actions, nullptr, argv, envp.data());
    posix_spawn_file_actions_destroy(&actions);
    ::close(down[0]);
    ::close(up[1]);
    toChild_ = down[1];
    fromChild_ = up[0];
    ASSERT_EQ(rc, 0);
    std::string line;
    while (ReadLine(fromChild_, line) && line != "ready") {
      const size_t space = line.find(' ');
      ASSERT_NE(space, std::string::npos) << line;
      const std::string key = line.substr(0, space), value = line.substr(space + 1);
      if (key == "url")
        url_ = value;
      else if (key == "ca")
        ::setenv("SSL_CERT_FILE", value.c_str(), 1);
      else if (key == "stun")
        stun_ = value;
      else if (key == "machine")
        machine_ = value;
      else if (key == "token")
        token_ = arena_.Unmask(value);
    }
    ASSERT_EQ(line, "ready") << "the lab child did not come up";
    ASSERT_NE(token_.first, nullptr);
    needles_.push_back({"token", token_.first, token_.second});
  }

  // What the service handed out since the last call, added to the needles.
  void TakeSecrets(const std::string& suffix) {
    ASSERT_TRUE(WriteLine(toChild_, "secrets"));
    std::string line;
    while (ReadLine(fromChild_, line) && line != "end") {
      const size_t a = line.find(' '), b = line.find(' ', a + 1);
      ASSERT_NE(b, std::string::npos) << line;
      auto secret = arena_.Unmask(line.substr(b + 1));
      ASSERT_NE(secret.first, nullptr);
      needles_.push_back({line.substr(a + 1, b - a - 1) + suffix, secret.first, secret.second});
    }
  }

  void MakeClient() {
    const char* urls[] = {url_.c_str()};
    ct_client_config config{};
    config.rendezvous_urls = urls;
    config.rendezvous_url_count = 1;
    config.stun_endpoint = stun_.c_str();
    ASSERT_EQ(ct_client_create(&config, &client_), 0);
  }

  ct_result Connect() {
    // The token is handed over as the application holds it: a C string in memory it owns.
    return ct_client_connect(client_, reinterpret_cast<const char*>(token_.first), machine_.c_str(),
                             &session_);
  }

  size_t FoundOf(const std::string& name) const {
    for (const Needle& n : needles_)
      if (n.name == name)
        return n.found;
    return 0;
  }

  Arena arena_;
  std::vector<Needle> needles_;
  std::pair<const uint8_t*, size_t> token_{nullptr, 0};
  std::string dataHome_, url_, stun_, machine_;
  pid_t child_ = -1;
  int toChild_ = -1, fromChild_ = -1;
  ct_client* client_ = nullptr;
  ct_session* session_ = nullptr;
};

TEST_F(SecretsInMemoryTest, NoCopyOutlivesItsUse) {
#if !defined(QV_SECRETS_TEST_ASAN)
  GTEST_SKIP() << "tells the TLS library's own blocks and the threads' stacks apart only through "
                  "the address sanitizer's records";
#endif
  MakeClient();
  // Every path is cut: the service answers, the race fails.
  ASSERT_NE(Connect(), CT_OK);
  EXPECT_EQ(session_, nullptr);
  TakeSecrets("1");
  ASSERT_GE(needles_.size(), 4u) << "token, binding key, resume ticket and a relay secret";
  Search(arena_, needles_);
  // The rendezvous reader thread lives on, waiting for the next frame: what its decryption and
  // decoding left on its stack counts as much as the heap does.
  EXPECT_EQ(Found(needles_), " none") << "after the connect whose race failed";
  if (Found(needles_) != Found(needles_, true))
    std::printf("on a live thread's stack after the failed connect:%s\n", Found(needles_).c_str());
  TellTlsCopies(needles_, "after the failed connect");

  ASSERT_TRUE(WriteLine(toChild_, "open"));
  std::string ok;
  ASSERT_TRUE(ReadLine(fromChild_, ok));
  ASSERT_EQ(Connect(), CT_OK) << ct_client_last_error_detail(client_);
  TakeSecrets("2");
  Search(arena_, needles_);
  // The live session keeps what a renewal and its relay paths need, once; nothing else stays.
  EXPECT_EQ(FoundOf("token"), 0u) << Found(needles_);
  EXPECT_EQ(FoundOf("bind1") + FoundOf("ticket1"), 0u) << Found(needles_);
  EXPECT_LE(FoundOf("bind2"), 1u) << Found(needles_);
  EXPECT_LE(FoundOf("ticket2"), 1u) << Found(needles_);
  EXPECT_LE(FoundOf("relay2"), 1u) << Found(needles_);

  // A closed session cannot be renewed or joined: its keys and ticket go with its close, while
  // the application still holds the session's handle and the client lives on for a next connect.
  ct_session_close(session_);
  Search(arena_, needles_);
  EXPECT_EQ(FoundOf("bind2") + FoundOf("ticket2") + FoundOf("relay2"), 0u)
      << Found(needles_) << " after the session's close";
  ct_session_free(session_);
  session_ = nullptr;
  Search(arena_, needles_);
  EXPECT_EQ(Found(needles_), " none") << "after the session was freed, the client still alive";
  ct_client_free(client_);
  client_ = nullptr;
  Search(arena_, needles_);
  EXPECT_EQ(Found(needles_), " none") << "after the session and the client were freed";
  TellTlsCopies(needles_, "after free");
}

} // namespace
} // namespace SecretsInMemoryTestLocal
} // namespace Quorvane::Lab
