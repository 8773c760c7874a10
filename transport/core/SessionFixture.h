#pragma once
// A session over scripted connections on a clock the test sets, with what it reports recorded
// and the transport's log lines captured.

#include "transport/base/Clock.h"
#include "transport/base/Log.h"
#include "transport/core/FakeSessionConnection.h"
#include "transport/core/Session.h"
#include "wireformat/Envelope.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace Quorvane::Transport::SessionTestLocal {

inline constexpr std::array<uint8_t, 16> kId = {9, 8, 7};
inline const uint8_t kSecret[32] = {3};

inline std::vector<uint8_t> Frame(uint32_t seq, uint32_t payload = 4) {
  std::vector<uint8_t> f(20 + payload, static_cast<uint8_t>(seq));
  WireFormat::WriteEnvelopeHead(f.data(), {0, payload, seq});
  return f;
}

// Collects events and delivered bytes from the I/O thread.
//
// Threads: the session's I/O thread records; the test thread waits on m_ for what it expects.
struct Recorder {
  std::mutex m;
  std::condition_variable cv;
  std::vector<std::pair<std::string, std::string>> events;
  std::vector<std::vector<uint8_t>> deliveries;

  void Attach(Session& s) {
    s.SetEventHandler([this](const char* n, const char* d) {
      std::lock_guard<std::mutex> l(m);
      events.emplace_back(n, d);
      cv.notify_all();
    });
    s.SetRecvHandler([this](const uint8_t* b, size_t n) {
      std::lock_guard<std::mutex> l(m);
      deliveries.emplace_back(b, b + n);
      cv.notify_all();
    });
  }
  bool WaitEvent(const std::string& name, std::string* detail = nullptr) {
    std::unique_lock<std::mutex> l(m);
    bool ok = cv.wait_for(l, std::chrono::seconds(5), [&] {
      for (auto& e : events)
        if (e.first == name)
          return true;
      return false;
    });
    if (ok && detail)
      for (auto& e : events)
        if (e.first == name)
          *detail = e.second;
    return ok;
  }
  size_t Count(const std::string& name) {
    std::lock_guard<std::mutex> l(m);
    size_t n = 0;
    for (auto& e : events)
      n += e.first == name;
    return n;
  }
  std::vector<uint8_t> WaitBytes(size_t atLeast) {
    std::unique_lock<std::mutex> l(m);
    std::vector<uint8_t> all;
    cv.wait_for(l, std::chrono::seconds(5), [&] {
      all.clear();
      for (auto& d : deliveries)
        all.insert(all.end(), d.begin(), d.end());
      return all.size() >= atLeast;
    });
    return all;
  }
};

// Time the test sets: milliseconds, assigned like the counter it is.
struct TestClock final : Clock {
  std::atomic<uint64_t> ms{10000};
  std::atomic<uint64_t> realSinceNs{0}; // 0: the clock stands still
  uint64_t NowNs() const override {
    const uint64_t since = realSinceNs.load();
    return ms.load() * 1000000u + (since != 0 ? SteadyClock().NowNs() - since : 0);
  }
  // From here on time also passes as real time does: a close's linger over a real socket waits
  // on the socket and ends only when the session's clock says so.
  void FollowRealTime() { realSinceNs.store(SteadyClock().NowNs()); }
  TestClock& operator=(uint64_t v) {
    ms.store(v);
    return *this;
  }
  TestClock& operator+=(uint64_t v) {
    ms += v;
    return *this;
  }
  uint64_t Load() const { return ms.load(); }
};

template <typename F> bool Eventually(F f) {
  for (int i = 0; i < 1000; ++i) {
    if (f())
      return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return false;
}

// Two more passes of the session's I/O loop (the connection is flushed once a pass): one of them
// began after the call, so it saw the clock and the scripted state as they are now. The way to
// show that something did not happen in the session's time.
inline bool TwoMorePasses(FakeSessionConnection& connection) {
  const int passes = connection.Flushes();
  return Eventually([&] { return connection.Flushes() >= passes + 2; });
}

// Moves the test's clock on in steps until `done`: a renewal's back-off runs out only as the
// session's time passes.
template <typename F> bool AdvanceUntil(TestClock& clock, F done) {
  return Eventually([&] {
    if (done())
      return true;
    clock += 100;
    return false;
  });
}

struct Rig {
  TestClock clock;
  FakeSessionConnection* active = nullptr;
  FakeSessionConnection* standby = nullptr;
  std::shared_ptr<Session> session;
  Recorder rec;

  explicit Rig(bool withStandby, SessionOptions options = {}, PathKind kind = PathKind::direct) {
    SessionPaths paths;
    auto a = std::make_unique<FakeSessionConnection>();
    active = a.get();
    paths.quic = std::move(a);
    paths.pathKind = kind;
    if (withStandby) {
      auto b = std::make_unique<FakeSessionConnection>();
      standby = b.get();
      paths.standbyQuic = std::move(b);
      paths.standbyRelay = std::make_unique<Ice::RelayPath>(kId.data(), kSecret, 0, "127.0.0.1",
                                                            3479, "spare", "lab");
    }
    options.clock = &clock;
    session = std::make_shared<Session>(kId, "trace", std::move(paths), std::move(options));
    rec.Attach(*session);
  }
  ~Rig() { session->Close(); }
};

// The transport's log lines, from whichever thread writes them.
inline std::mutex gLogMutex;
inline std::vector<std::string> gLog;
inline void CaptureLog(const char*, const char* message) {
  std::lock_guard<std::mutex> l(gLogMutex);
  gLog.emplace_back(message);
}
inline size_t LogLines(const std::string& text) {
  std::lock_guard<std::mutex> l(gLogMutex);
  size_t n = 0;
  for (const auto& line : gLog)
    n += line.find(text) != std::string::npos;
  return n;
}
inline size_t MediaLines() {
  std::lock_guard<std::mutex> l(gLogMutex);
  size_t n = 0;
  for (const auto& line : gLog)
    n += line.rfind("media tx=", 0) == 0;
  return n;
}

} // namespace Quorvane::Transport::SessionTestLocal
