#pragma once

// What the rendezvous client tests share: the lab, a simulated clock, and ways to wait.
#include "transport/rendezvous/RendezvousClient.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <thread>

#include "lab/pki/LabPki.h"
#include "lab/rendezvous/LabRendezvous.h"
#include "transport/base/Encoding.h"
#include "transport/base/Log.h"
#include "transport/base/Ulid.h"
#include "transport/net/testing/SimNetwork.h"
#include "transport/rendezvous/Cbor.h"

namespace Quorvane::Transport::Rendezvous::ClientTest {

using Lab::LabMachine;
using Lab::LabRendezvous;
using Lab::LabScript;

inline constexpr const char* kTrace = "0123456789abcdefABCDEF";
inline constexpr const char* kTenantUuid = "0f0e0d0c-0b0a-4908-8706-050403020100";

// Records what handlers receive and lets the test wait for it.
template <typename T> class Inbox {
public:
  void Put(const T& item) {
    std::lock_guard<std::mutex> lock(mutex_);
    items_.push_back(item);
    cv_.notify_all();
  }
  bool WaitFor(size_t count, int timeoutMs = 5000) {
    std::unique_lock<std::mutex> lock(mutex_);
    return cv_.wait_for(lock, std::chrono::milliseconds(timeoutMs),
                        [&] { return items_.size() >= count; });
  }
  std::vector<T> Items() {
    std::lock_guard<std::mutex> lock(mutex_);
    return items_;
  }

private:
  std::mutex mutex_;
  std::condition_variable cv_;
  std::vector<T> items_; // guarded by mutex_
};

inline std::mutex g_logMutex;
inline std::condition_variable g_logged;
inline std::vector<std::string> g_log; // guarded by g_logMutex

inline void CaptureLog(const char* tag, const char* message) {
  std::lock_guard<std::mutex> lock(g_logMutex);
  g_log.push_back(std::string(tag) + " " + message);
  g_logged.notify_all();
}

inline bool LoggedLocked(const std::string& text) {
  for (const auto& line : g_log) {
    if (line.find(text) != std::string::npos)
      return true;
  }
  return false;
}

inline bool Logged(const std::string& text) {
  std::lock_guard<std::mutex> lock(g_logMutex);
  return LoggedLocked(text);
}

inline bool WaitLogged(const std::string& text) {
  std::unique_lock<std::mutex> lock(g_logMutex);
  return g_logged.wait_for(lock, std::chrono::seconds(10), [&] { return LoggedLocked(text); });
}

// A blocking call of the client on a thread of its own, while the test moves the client's clock.
template <typename T> class Pending {
public:
  Pending(Testing::SimClock& clock, RendezvousClient& client, std::function<T()> call)
      : clock_(clock), client_(client), result_(std::async(std::launch::async, std::move(call))) {}
  // A test that stopped early does not hang on a call that waits for a clock nobody moves.
  ~Pending() {
    if (result_.valid())
      static_cast<void>(RunOutTheClock());
  }
  Pending(const Pending&) = delete;
  Pending& operator=(const Pending&) = delete;

  // The result, once the call returns of its own accord. A call still waiting after 10 s of
  // real time fails the test and is then ended by running out the clock.
  T Get() {
    if (result_.wait_for(std::chrono::seconds(10)) != std::future_status::ready) {
      ADD_FAILURE() << "the call was still waiting";
      return RunOutTheClock();
    }
    return result_.get();
  }

  // Moves the clock on in steps until the call returns: for calls that can only end in a
  // time-out, once the client waits in the step the test is about. A call that outlasts 10 s of
  // real time waits on something other than this clock.
  T RunOutTheClock(uint64_t stepMs = 100) {
    const auto start = std::chrono::steady_clock::now();
    bool late = false;
    while (result_.wait_for(std::chrono::milliseconds(1)) != std::future_status::ready) {
      if (!late && std::chrono::steady_clock::now() - start > std::chrono::seconds(10)) {
        ADD_FAILURE() << "the call did not end with the clock";
        late = true;
      }
      clock_.AdvanceMs(stepMs);
      client_.WakeWaiters();
    }
    return result_.get();
  }

private:
  Testing::SimClock& clock_;
  RendezvousClient& client_;
  std::future<T> result_;
};

// Holds whoever passes it while closed: the lab's connection thread, so that the lab stops
// reading.
//
// Threads: the lab's connection thread waits in Pass while the test thread opens and closes.
class Gate {
public:
  void Close() {
    std::lock_guard<std::mutex> lock(mutex_);
    closed_ = true;
  }
  void Open() {
    std::lock_guard<std::mutex> lock(mutex_);
    closed_ = false;
    opened_.notify_all();
  }
  void Pass() {
    std::unique_lock<std::mutex> lock(mutex_);
    opened_.wait(lock, [&] { return !closed_; });
  }

private:
  std::mutex mutex_;
  std::condition_variable opened_;
  bool closed_ = false;
};

// A loopback port that refuses connections.
inline uint16_t ClosedPort() {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  socklen_t size = sizeof addr;
  getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &size);
  ::close(fd);
  return ntohs(addr.sin_port);
}

class RendezvousClientTest : public ::testing::Test {
protected:
  static void SetUpTestSuite() {
    char pattern[] = "/tmp/qv-rdv-test-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    dir_ = new std::filesystem::path(pattern);
    pki_ = new Lab::LoopbackPki(Lab::MakeLoopbackPki("Rendezvous Test"));
    otherPki_ = new Lab::LoopbackPki(Lab::MakeLoopbackPki("Someone Else"));
    files_ = new Lab::LoopbackPki::Files(pki_->WriteFiles(*dir_ / "lab"));
    otherFiles_ = new Lab::LoopbackPki::Files(otherPki_->WriteFiles(*dir_ / "other"));
  }
  static void TearDownTestSuite() {
    std::error_code ec;
    std::filesystem::remove_all(*dir_, ec);
    delete files_;
    delete otherFiles_;
    delete pki_;
    delete otherPki_;
    delete dir_;
  }

  void SetUp() override {
    // The system trust store of this process is the lab CA.
    setenv("SSL_CERT_FILE", files_->caPem.c_str(), 1);
    {
      std::lock_guard<std::mutex> lock(g_logMutex);
      g_log.clear();
    }
    Log::SetSink(CaptureLog);
    lab_ = StartLab("127.0.0.1");
    ASSERT_TRUE(lab_);
  }
  void TearDown() override {
    candidatesGate_.Open();
    lab_.reset();
    if (HasFailure()) {
      std::lock_guard<std::mutex> lock(g_logMutex);
      for (const auto& line : g_log)
        std::fprintf(stderr, "log: %s\n", line.c_str());
    }
    Log::SetSink(nullptr);
  }

  std::unique_ptr<LabRendezvous> StartLab(const std::string& bind) {
    Lab::LabRendezvousOptions options;
    options.bindAddress = bind;
    options.certPem = pki_->server.Pem();
    options.keyPem = pki_->serverKey.PrivatePem();
    auto lab = std::make_unique<LabRendezvous>(options);
    LabMachine machine;
    machine.machineId = MachineId();
    machine.certSpki.fill(0xC5);
    machine.stunHost = "127.0.0.1";
    machine.stunPort = 3478;
    RelayInfo relay;
    relay.host = "127.0.0.1";
    relay.port = 4433;
    relay.name = "lab-relay";
    relay.secret.fill(0x42);
    machine.relays = {relay};
    machine.hostCandidates = {{CandidateKind::reflexive, "203.0.113.7", 4000, 100}};
    machine.revoked = {"serial-1"};
    machine.trust.present = 1;
    machine.trust.slice = {{1, 2, 3}, {4, 5}};
    machine.trust.anchors = {{{6}, {7, 8}}};
    machine.onClientCandidates = [this](const CandidatesMessage& m) {
      hostGot_.Put(m);
      candidatesGate_.Pass();
    };
    lab->AddMachine(machine);
    if (!lab->Start().IsOk())
      return nullptr;
    return lab;
  }

  static Encoding::Uuid MachineId() {
    Encoding::Uuid id{};
    Encoding::ParseUuid("11111111-2222-4333-8444-555555555555", id);
    return id;
  }

  RendezvousConfig Config(std::vector<std::string> urls, uint32_t timeoutMs = 5000) {
    RendezvousConfig config;
    config.urls = std::move(urls);
    config.traceId = kTrace;
    config.requestTimeoutMs = timeoutMs;
    return config;
  }
  // On the test's clock, which moves only when the test moves it.
  RendezvousConfig SimConfig(std::vector<std::string> urls, uint32_t timeoutMs) {
    RendezvousConfig config = Config(std::move(urls), timeoutMs);
    config.clock = &clock_;
    return config;
  }

  static ClientHello Hello() {
    ClientHello hello;
    hello.token = Lab::MakeLabSessionToken(std::string("acme:v2-") + kTenantUuid);
    hello.target = MachineId();
    hello.caps = 0x10 | 0x046F;
    hello.ver = kClientProtocolVersion;
    return hello;
  }

  static inline std::filesystem::path* dir_ = nullptr;
  static inline Lab::LoopbackPki* pki_ = nullptr;
  static inline Lab::LoopbackPki* otherPki_ = nullptr;
  static inline Lab::LoopbackPki::Files* files_ = nullptr;
  static inline Lab::LoopbackPki::Files* otherFiles_ = nullptr;
  std::unique_ptr<LabRendezvous> lab_;
  Inbox<CandidatesMessage> hostGot_;
  Gate candidatesGate_;
  Testing::SimClock clock_;
};

} // namespace Quorvane::Transport::Rendezvous::ClientTest
