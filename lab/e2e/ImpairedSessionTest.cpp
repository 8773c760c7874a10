// Real sessions through the flat interface with impaired links on their paths: loss and delay,
// a cut active path, and every path cut.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "lab/up/EventLog.h"
#include "lab/up/LabWorld.h"
#include "transport/api/quorvane_transport.h"
#include "transport/base/Clock.h"
#include "transport/core/FlatHandles.h"
#include "wireformat/Envelope.h"

namespace Quorvane::Lab {
namespace {

using Transport::SteadyNowMs;

constexpr uint32_t kMagic = WireFormat::kEnvelopeMagic;
constexpr size_t kHeader = WireFormat::kEnvelopeSize;

std::vector<uint8_t> Frame(uint64_t seq, size_t payload) {
  std::vector<uint8_t> f(kHeader + payload, 0);
  const uint32_t length = static_cast<uint32_t>(payload);
  std::memcpy(f.data(), &kMagic, 4);
  std::memcpy(f.data() + 8, &length, 4);
  std::memcpy(f.data() + kHeader, &seq, 8);
  for (size_t i = kHeader + 8; i < f.size(); ++i)
    f[i] = static_cast<uint8_t>(seq + i);
  return f;
}

// Cuts echoed frames out of whatever the session hands over and keeps their sequence numbers;
// a frame whose body does not match what was sent is counted as corrupt.
struct Echoes {
  std::mutex mutex;
  std::vector<uint8_t> pending; // guarded by mutex
  std::vector<uint64_t> seqs;   // guarded by mutex
  size_t corrupt = 0;           // guarded by mutex
  uint64_t bytes = 0;           // guarded by mutex
  static void On(void* context, const uint8_t* data, size_t length) {
    auto* e = static_cast<Echoes*>(context);
    std::lock_guard<std::mutex> lock(e->mutex);
    e->pending.insert(e->pending.end(), data, data + length);
    size_t at = 0;
    while (e->pending.size() - at >= kHeader) {
      uint32_t magic, payload;
      std::memcpy(&magic, e->pending.data() + at, 4);
      std::memcpy(&payload, e->pending.data() + at + 8, 4);
      if (magic != kMagic || payload < 8) {
        ++e->corrupt;
        e->pending.clear();
        return;
      }
      if (e->pending.size() - at < kHeader + payload)
        break;
      uint64_t seq;
      std::memcpy(&seq, e->pending.data() + at + kHeader, 8);
      const std::vector<uint8_t> expected = Frame(seq, payload);
      if (std::memcmp(expected.data() + kHeader, e->pending.data() + at + kHeader, payload) != 0)
        ++e->corrupt;
      e->seqs.push_back(seq);
      e->bytes += kHeader + payload;
      at += kHeader + payload;
    }
    e->pending.erase(e->pending.begin(), e->pending.begin() + static_cast<ptrdiff_t>(at));
  }
  size_t Count() {
    std::lock_guard<std::mutex> lock(mutex);
    return seqs.size();
  }
  std::vector<uint64_t> Seqs() {
    std::lock_guard<std::mutex> lock(mutex);
    return seqs;
  }
  size_t Corrupt() {
    std::lock_guard<std::mutex> lock(mutex);
    return corrupt;
  }
};

class ImpairedSessionTest : public ::testing::Test {
protected:
  void SetUp() override {
    std::string pattern = (std::filesystem::temp_directory_path() / "quorvane-e2e-XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    dataHome_ = pattern;
    ::setenv("XDG_DATA_HOME", dataHome_.c_str(), 1);
  }
  void TearDown() override {
    if (session_) {
      ct_session_close(session_);
      ct_session_free(session_);
    }
    if (client_)
      ct_client_free(client_);
    world_.reset();
    std::error_code ec;
    std::filesystem::remove_all(dataHome_, ec);
  }

  // Starts the world and connects; the session must win on the (impaired) direct path.
  void Connect(const LinkProfile& direct, const LinkProfile& relay = {}) {
    LabWorldOptions options;
    options.directProfile = direct;
    options.relayProfile = relay;
    Connect(std::move(options), "direct");
  }

  // Starts an impaired world with these options and connects; the session must win on `path`.
  // `timings`, when given, replace the client's direct-upgrade timings before the connect.
  void Connect(LabWorldOptions options, const char* path,
               const Transport::UpgradeTimings* timings = nullptr) {
    options.impaired = true;
    world_ = std::make_unique<LabWorld>(std::move(options));
    ASSERT_TRUE(world_->Start().IsOk());
    ::setenv("SSL_CERT_FILE", world_->CaFile().c_str(), 1);
    url_ = world_->RendezvousUrl();
    stun_ = world_->StunEndpoint();
    const char* urls[] = {url_.c_str()};
    ct_client_config config{};
    config.rendezvous_urls = urls;
    config.rendezvous_url_count = 1;
    config.stun_endpoint = stun_.c_str();
    config.path_preference = CT_PATH_AUTO;
    ASSERT_EQ(ct_client_create(&config, &client_), 0);
    if (timings != nullptr)
      client_->transport->SetUpgradeTimings(*timings);
    ASSERT_EQ(ct_client_connect(client_, world_->SessionToken().c_str(),
                                world_->MachineId().c_str(), &session_),
              0)
        << ct_client_last_error(client_) << " " << ct_client_last_error_detail(client_);
    ASSERT_STREQ(ct_session_path_kind(session_), path);
    ASSERT_EQ(ct_session_on_recv(session_, &Echoes::On, &echoes_), 0);
    ASSERT_EQ(ct_session_on_event(session_, &EventLog::On, &events_), 0);
  }

  // Sends frames [from, to); a full backlog is waited out, never dropped.
  void Send(uint64_t from, uint64_t to, size_t payload) {
    for (uint64_t seq = from; seq < to; ++seq) {
      const std::vector<uint8_t> f = Frame(seq, payload);
      ct_result r;
      const uint64_t giveUp = SteadyNowMs() + 15000;
      while ((r = ct_session_send(session_, f.data(), f.size())) == CT_SEND_BACKLOG_FULL &&
             SteadyNowMs() < giveUp)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      ASSERT_EQ(r, 0) << "frame " << seq;
    }
  }

  ct_session_stats Stats() {
    ct_session_stats st{};
    EXPECT_EQ(ct_session_get_stats(session_, &st), 0);
    return st;
  }
  ct_session_extra_stats ExtraStats() {
    ct_session_extra_stats extra{};
    extra.size = sizeof extra;
    EXPECT_EQ(ct_session_get_extra_stats(session_, &extra), 0);
    return extra;
  }

  // Echoed frames come back in order, each at most once, none damaged.
  void ExpectInOrder() {
    const std::vector<uint64_t> seqs = echoes_.Seqs();
    for (size_t i = 1; i < seqs.size(); ++i)
      ASSERT_LT(seqs[i - 1], seqs[i]) << "at " << i;
    EXPECT_EQ(echoes_.Corrupt(), 0u);
  }

  std::string dataHome_, url_, stun_;
  std::unique_ptr<LabWorld> world_;
  ct_client* client_ = nullptr;
  ct_session* session_ = nullptr;
  Echoes echoes_;
  EventLog events_;
};

TEST_F(ImpairedSessionTest, EveryFrameArrivesInOrderOverA50msPathWith1PercentLoss) {
  LinkProfile direct;
  direct.delayMs = 25; // each way
  direct.jitterMs = 2;
  direct.lossPercent = 1;
  direct.seed = 11;
  Connect(direct);
  constexpr uint64_t kFrames = 3000;
  constexpr size_t kPayload = 1000;
  const uint64_t start = SteadyNowMs();
  Send(0, kFrames, kPayload);
  ASSERT_TRUE(WaitFor([&] { return echoes_.Count() == kFrames; }, 15000))
      << echoes_.Count() << " of " << kFrames << " " << events_.Text();
  const double secs = static_cast<double>(SteadyNowMs() - start) / 1000.0;
  ExpectInOrder();
  std::vector<uint64_t> seqs = echoes_.Seqs();
  for (uint64_t i = 0; i < kFrames; ++i)
    ASSERT_EQ(seqs[i], i);
  const ImpairedLink::Counters out = world_->DirectLink(0)->Stats(LinkDirection::toTarget);
  EXPECT_GT(out.lost, 0u); // the loss draw did drop packets the transport had to repair
  const ct_session_stats st = Stats();
  std::printf(
      "goodput over 50 ms RTT, 1%% loss: %.2f MB/s echoed (%llu frames of %zu B in %.2f s, "
      "rtt %u ms, link dropped %llu+%llu packets)\n",
      static_cast<double>(kFrames * (kHeader + kPayload)) / secs / 1e6,
      static_cast<unsigned long long>(kFrames), kHeader + kPayload, secs, st.rtt_ms,
      static_cast<unsigned long long>(out.lost),
      static_cast<unsigned long long>(world_->DirectLink(0)->Stats(LinkDirection::toSource).lost));
}

TEST_F(ImpairedSessionTest, CuttingTheDirectPathFailsOverWithoutLosingFramesUnaccounted) {
  Connect(LinkProfile{});
  constexpr size_t kPayload = 200;
  // Everything before the cut has come back, so every frame after it is either echoed later or
  // in flight on the dead path and counted lost by the session.
  Send(0, 200, kPayload);
  ASSERT_TRUE(WaitFor([&] { return echoes_.Count() == 200; }, 10000)) << events_.Text();
  world_->DirectLink(0)->Cut();
  uint64_t next = 200;
  const bool failedOver = WaitFor(
      [&] {
        Send(next, next + 1, kPayload);
        ++next;
        return events_.Has("failover");
      },
      15000);
  ASSERT_TRUE(failedOver) << events_.Text();
  EXPECT_NE(events_.Text().find("failover:path_silent"), std::string::npos) << events_.Text();
  Send(next, next + 200, kPayload);
  next += 200;
  EXPECT_STREQ(ct_session_path_kind(session_), "relay-udp");
  // The frames sent after the failover all come back; those lost with the old path are counted.
  ASSERT_TRUE(WaitFor(
      [&] {
        const std::vector<uint64_t> seqs = echoes_.Seqs();
        return !seqs.empty() && seqs.back() == next - 1;
      },
      10000))
      << events_.Text();
  ExpectInOrder();
  const ct_session_stats st = Stats();
  EXPECT_EQ(st.failovers, 1u);
  // Every frame missing from the echoes went out after the cut and is covered by the session's
  // lost count. (The count may be higher: it also takes in frames the host acknowledged whose
  // send buffer was not yet released.)
  const std::vector<uint64_t> seqs = echoes_.Seqs();
  for (uint64_t seq = 0; seq < 200; ++seq)
    ASSERT_EQ(seqs[seq], seq);
  const uint64_t lost = ExtraStats().lost_frames;
  EXPECT_LE(next - echoes_.Count(), lost)
      << "echoed " << echoes_.Count() << ", counted lost " << lost << ", sent " << next;
  EXPECT_GT(world_->RelayLink()->Stats(LinkDirection::toTarget).forwarded, 0u);
}

TEST_F(ImpairedSessionTest, CuttingEveryPathRenewsTheSession) {
  Connect(LinkProfile{});
  uint8_t first[16];
  ASSERT_EQ(ct_session_copy_id(session_, first), 0);
  Send(0, 10, 100);
  ASSERT_TRUE(WaitFor([&] { return echoes_.Count() == 10; }, 10000));
  world_->CutEverything();
  // No standby can carry the session: it is rebuilt through the rendezvous, whose new host side
  // gets a fresh, whole link.
  ASSERT_TRUE(WaitFor([&] { return events_.Has("restored") || events_.Has("closed"); }, 18000))
      << events_.Text();
  const std::string text = events_.Text();
  EXPECT_NE(text.find("silent_renewal:"), std::string::npos) << text;
  ASSERT_TRUE(events_.Has("restored")) << text;
  EXPECT_GE(world_->HostsStarted(), 2u);
  uint8_t renewed[16];
  ASSERT_EQ(ct_session_copy_id(session_, renewed), 0);
  EXPECT_NE(std::memcmp(first, renewed, 16), 0);
  const ct_session_stats st = Stats();
  EXPECT_GE(st.silent_renewals, 1u);
  // The renewed session carries frames again. Each poll sends a frame of its own: one sent again
  // while the first was still on its way would come back twice, as it should.
  const size_t before = echoes_.Count();
  uint64_t next = 1000;
  ASSERT_TRUE(WaitFor(
      [&] {
        Send(next, next + 1, 100);
        ++next;
        return echoes_.Count() > before;
      },
      5000))
      << events_.Text();
  ExpectInOrder();
}

TEST_F(ImpairedSessionTest, RenewalKeepsTryingWhileTheMachineIsUnreachable) {
  Connect(LinkProfile{});
  Send(0, 10, 100);
  ASSERT_TRUE(WaitFor([&] { return echoes_.Count() == 10; }, 10000));
  // The relay stays cut and every renewed session's direct link starts cut: each renewal's race
  // fails and is reported, and the session is neither restored nor given up on the way.
  world_->CutNewLinks(true);
  world_->CutEverything();
  ASSERT_TRUE(WaitFor([&] { return events_.Has("reconnect_attempt"); }, 18000)) << events_.Text();
  EXPECT_FALSE(events_.Has("restored")) << events_.Text();
  // Once the machine is reachable again, a later renewal brings the session back.
  world_->CutNewLinks(false);
  world_->RelayLink()->Restore();
  ASSERT_TRUE(WaitFor([&] { return events_.Has("restored"); }, 18000)) << events_.Text();
  const size_t before = echoes_.Count();
  uint64_t next = 1000;
  ASSERT_TRUE(WaitFor(
      [&] {
        Send(next, next + 1, 100);
        ++next;
        return echoes_.Count() > before;
      },
      5000))
      << events_.Text();
}

// A relayed session with 1 % loss on every link moves to the machine's direct path when it opens
// and back to the relay when that path is cut; frames flow throughout and every one comes back,
// in order, with none counted lost.
TEST_F(ImpairedSessionTest, UpgradeAndFallbackUnder1PercentLossLoseNoFrame) {
  LabWorldOptions options;
  options.directLater = true;
  options.directProfile.delayMs = 5;
  options.directProfile.lossPercent = 1;
  options.directProfile.seed = 23;
  options.relayProfile = options.directProfile;
  options.relayProfile.seed = 29;
  Transport::UpgradeTimings fast;
  fast.firstAttemptMs = 200;
  Connect(std::move(options), "relay-udp", &fast);
  constexpr size_t kPayload = 300;
  uint64_t next = 0;
  auto sendWhile = [&](const char* event, int timeoutMs) {
    return WaitFor(
        [&] {
          Send(next, next + 2, kPayload);
          next += 2;
          return events_.Has(event);
        },
        timeoutMs);
  };

  world_->OpenDirect();
  ASSERT_TRUE(sendWhile("path_upgraded", 15000)) << events_.Text();
  EXPECT_STREQ(ct_session_path_kind(session_), "direct");
  Send(next, next + 100, kPayload);
  next += 100;
  ASSERT_TRUE(WaitFor([&] { return echoes_.Count() == next; }, 10000))
      << echoes_.Count() << " of " << next << " " << events_.Text();
  EXPECT_GT(world_->DirectLink(0)->Stats(LinkDirection::toTarget).forwarded, 0u);

  world_->DirectLink(0)->Cut();
  ASSERT_TRUE(sendWhile("path_fallback", 10000)) << events_.Text();
  EXPECT_NE(events_.Text().find("path_fallback:direct_silent"), std::string::npos)
      << events_.Text();
  EXPECT_STREQ(ct_session_path_kind(session_), "relay-udp");
  Send(next, next + 100, kPayload);
  next += 100;
  // What the cut path swallowed is resent on the relay by QUIC: nothing is lost.
  ASSERT_TRUE(WaitFor([&] { return echoes_.Count() == next; }, 10000))
      << echoes_.Count() << " of " << next << " " << events_.Text();
  ExpectInOrder();
  const std::vector<uint64_t> seqs = echoes_.Seqs();
  for (uint64_t i = 0; i < next; ++i)
    ASSERT_EQ(seqs[i], i);
  const ct_session_stats st = Stats();
  EXPECT_EQ(st.failovers, 0u);
  EXPECT_EQ(ExtraStats().lost_frames, 0u) << "frames counted lost";
  EXPECT_EQ(st.silent_renewals, 0u);
  EXPECT_GT(world_->RelayLink()->Stats(LinkDirection::toTarget).lost +
                world_->DirectLink(0)->Stats(LinkDirection::toTarget).lost,
            0u); // the loss draw did drop packets the transport had to repair
}

} // namespace
} // namespace Quorvane::Lab
