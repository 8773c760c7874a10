/*
 * Exercises the transport from outside: how it holds peer candidates that come before any race
 * knows their session, compares host ids, keeps trace ids, prewarms a socket and closes. Each
 * fixture test gets a fresh Transport whose log lines go through a sink into one global list, and
 * some expectations count those lines instead of asking the object. The last test needs no
 * Transport: it runs a rendezvous client against a local lab server and cancels a resume from
 * another thread.
 */
#include "transport/core/Transport.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "lab/pki/LabPki.h"
#include "lab/rendezvous/LabRendezvous.h"
#include "transport/base/Log.h"

namespace Quorvane::Transport {
namespace {

std::mutex gLinesMutex;
std::vector<std::string> gLines; // guarded by gLinesMutex

// Stores "tag: message", so that Count can pick lines by tag as well as by text. The lock lets
// lines arrive from any thread.
void Sink(const char* tag, const char* message) {
  std::lock_guard<std::mutex> lock(gLinesMutex);
  gLines.push_back(std::string(tag) + ": " + message);
}

size_t Count(const std::string& fragment) {
  std::lock_guard<std::mutex> lock(gLinesMutex);
  size_t n = 0;
  for (const auto& l : gLines)
    n += l.find(fragment) != std::string::npos;
  return n;
}

class TransportTest : public ::testing::Test {
protected:
  void SetUp() override {
    {
      std::lock_guard<std::mutex> lock(gLinesMutex);
      gLines.clear();
    }
    Log::SetSink(&Sink);
    TransportConfig config;
    config.rendezvousUrls = {"wss://127.0.0.1:1/"};
    auto made = Transport::Create(config);
    ASSERT_TRUE(made.Ok());
    transport_ = std::move(made).Value();
  }
  void TearDown() override {
    // The transport goes first, while the sink is still set, so lines logged during its
    // destruction have somewhere to go.
    transport_.reset();
    Log::SetSink(nullptr);
  }

  // Only the first byte varies, so the byte order of two ids is the order of their arguments.
  static std::array<uint8_t, 16> Id(uint8_t first) {
    std::array<uint8_t, 16> id{};
    id[0] = first;
    return id;
  }
  static Rendezvous::CandidatesMessage Message(uint8_t first, uint16_t port) {
    return {Id(first), {Candidate{CandidateKind::reflexive, "127.0.0.1", port, 0}}};
  }

  std::unique_ptr<Transport> transport_;
};

TEST_F(TransportTest, EarlyCandidatesWaitInOrderAndTheLowestIdGoesFirst) {
  transport_->OnPeerCandidates(Message(5, 1000));
  transport_->OnPeerCandidates(Message(5, 1001));
  // Ids 10 to 40 are 31 more, which with id 5 makes the 32 that can wait at once.
  for (uint8_t i = 10; i < 41; ++i)
    transport_->OnPeerCandidates(Message(i, 2000));
  EXPECT_EQ(transport_->EarlyCandidateIds(), 32u);
  ASSERT_EQ(transport_->EarlyCandidatesFor(Id(5)).size(), 2u);
  EXPECT_EQ(transport_->EarlyCandidatesFor(Id(5))[1].port, 1001);
  // A 33rd id pushes out the lowest held id (byte order), not the oldest one.
  transport_->OnPeerCandidates(Message(40, 2001));
  EXPECT_EQ(transport_->EarlyCandidatesFor(Id(40)).size(), 2u);
  // Id 3 is the 33rd. Id 5, the lowest held until now, leaves with both its candidates, while 3
  // stays although it is now the lowest.
  transport_->OnPeerCandidates(Message(3, 3000));
  EXPECT_EQ(transport_->EarlyCandidateIds(), 32u);
  EXPECT_TRUE(transport_->EarlyCandidatesFor(Id(5)).empty());
  EXPECT_EQ(transport_->EarlyCandidatesFor(Id(3)).size(), 1u);
  EXPECT_EQ(transport_->EarlyCandidatesFor(Id(10)).size(), 1u);
  transport_->UnregisterRace(Id(3));
  EXPECT_EQ(transport_->EarlyCandidateIds(), 31u);
}

// The service (or whoever speaks for it) may send candidates for a session id no race knows, as
// often and as many as it likes: what waits stays within 16 per id and 128 in all, what is
// refused is counted, and the log holds a few lines per five seconds of the client's time.
TEST_F(TransportTest, AnEarlyCandidateFloodStaysWithinItsBoundsAndIsCounted) {
  // Time moves only when the test adds to ns, so the log windows do not depend on how fast the
  // test runs.
  struct StepClock final : Clock {
    std::atomic<uint64_t> ns{1};
    uint64_t NowNs() const override { return ns.load(); }
  } clock;
  transport_->SetSessionNetwork(&clock, {});
  Rendezvous::CandidatesMessage flood{Id(7), {}};
  for (uint16_t p = 0; p < 1200; ++p)
    flood.cands.push_back(Candidate{CandidateKind::reflexive, "192.0.2.1", uint16_t(1000 + p), 0});
  // 200 messages over 60 s, then 40 more ids of the same size.
  for (int i = 0; i < 200; ++i) {
    transport_->OnPeerCandidates(flood);
    clock.ns += 300'000'000;
  }
  EXPECT_EQ(transport_->EarlyCandidatesFor(Id(7)).size(), 16u);
  EXPECT_EQ(transport_->EarlyCandidatesDropped(), 200u * 1200u - 16u);
  for (uint8_t id = 100; id < 140; ++id) {
    flood.sessionId = Id(id);
    transport_->OnPeerCandidates(flood);
  }
  // Id 7 holds 16, which leaves 112 places: enough for seven of the 40 new ids, so the limit of 32
  // ids is not reached.
  EXPECT_LE(transport_->EarlyCandidateTotal(), 128u);
  EXPECT_EQ(transport_->EarlyCandidateIds(), 8u); // 128 / 16: later ids find no room
  // 288000 sent less 128 held is 287872: a refused id counts all its 1200 candidates.
  EXPECT_EQ(transport_->EarlyCandidatesDropped(), 240u * 1200u - 128u);
  // 13 windows of five seconds, each with at most its bursts (8 + 16 + 1) and three summaries.
  EXPECT_LE(Count("TransportRdv: "), 13u * 28u);
  // The upper bound alone would also pass with nothing logged, so these two require the lines to
  // exist.
  EXPECT_GE(Count("peer candidates dropped: no race yet"), 1u);
  EXPECT_GE(Count("more like this: peer candidate kind="), 1u);
}

TEST_F(TransportTest, AssignedHostComparesTheUuidNotItsSpelling) {
  const std::array<uint8_t, 16> machine = {0x7c, 0x9e, 0x66, 0x79, 0x74, 0x25, 0x40, 0xde,
                                           0x94, 0x4b, 0xe0, 0x7f, 0xc1, 0xf9, 0x0a, 0xe7};
  EXPECT_TRUE(
      transport_->CheckAssignedHost("{7C9E6679-7425-40DE-944B-E07FC1F90AE7}\n", machine).IsOk());
  // Differs from machine only in the last byte, e8 for e7.
  Status other = transport_->CheckAssignedHost("7c9e6679-7425-40de-944b-e07fc1f90ae8", machine);
  EXPECT_EQ(other.code, ErrorCode::assigned_host_mismatch);
  EXPECT_EQ(other.detail, "rendezvous assigned 7c9e6679-7425-40de-944b-e07fc1f90ae8 but the "
                          "client asked for 7c9e6679-7425-40de-944b-e07fc1f90ae7");
}

TEST_F(TransportTest, TraceIdsAndCloseAreHarmlessToRepeat) {
  const std::string before = transport_->TraceId();
  // A refused id leaves the current one in place and shows only in the return value: LastError
  // stays ok.
  EXPECT_EQ(transport_->SetTraceId("ABCDEF123456").code, ErrorCode::invalid_arg);
  EXPECT_EQ(transport_->TraceId(), before);
  EXPECT_EQ(transport_->LastError().first, ErrorCode::ok);
  transport_->NewTraceId("");
  EXPECT_EQ(transport_->PreviousTraceId(), before);
  EXPECT_NE(transport_->TraceId(), before);
  transport_->Close();
  transport_->Close();
}

TEST_F(TransportTest, PrewarmWithoutStunDefersAndOpensOneSocket) {
  ASSERT_TRUE(transport_->Prewarm().IsOk());
  // The second call succeeds but opens nothing, as the count of one socket line shows.
  ASSERT_TRUE(transport_->Prewarm().IsOk());
  EXPECT_EQ(Count("prewarm socket local="), 1u);
  EXPECT_EQ(Count("prewarm stun=unknown reflexive=deferred"), 1u);
  EXPECT_TRUE(transport_->KeeperRunning());
  EXPECT_FALSE(transport_->PrewarmMapping().has_value());
  transport_->Close();
  EXPECT_FALSE(transport_->KeeperRunning());
}

// A session's close cuts its renewal's wait for the resume reply short, but the rendezvous
// connection is shared with connects and head attaches and stays up.
TEST(RenewalCancelTest, CancelEndsTheRenewalsWaitAndKeepsTheSharedConnection) {
  const Lab::LoopbackPki pki = Lab::MakeLoopbackPki("Renewal Test");
  const std::filesystem::path ca =
      std::filesystem::temp_directory_path() / ("qv-renewal-ca-" + std::to_string(getpid()));
  std::ofstream(ca) << pki.ca.Pem();
  // Must be set before Connect, so that the client's TLS check can find the lab's CA.
  setenv("SSL_CERT_FILE", ca.c_str(), 1);
  Lab::LabRendezvousOptions options;
  options.certPem = pki.server.Pem();
  options.keyPem = pki.serverKey.PrivatePem();
  Lab::LabRendezvous lab(options);
  ASSERT_TRUE(lab.Start().IsOk());
  Lab::LabScript script;
  script.dropReplies = true; // the resume is never answered
  lab.SetScript(script);

  Rendezvous::RendezvousConfig config;
  config.urls = {lab.Url()};
  // Far above the 5 s allowed below, so that a quick return comes from the cancel and not from
  // this timeout.
  config.requestTimeoutMs = 20000;
  auto client = std::make_shared<Rendezvous::RendezvousClient>(config);
  ASSERT_TRUE(client->Connect().IsOk());

  RenewalCancel cancel;
  cancel.SetRendezvous(client);
  // Starts as internal, so the check for closed fails if Resume's result is never stored.
  Result<Rendezvous::ClientHelloOk> reply = Status(ErrorCode::internal, "not run");
  std::thread renewal([&] {
    Rendezvous::ResumeRequest request;
    request.ticket = "ticket";
    reply = client->Resume(request, cancel.Flag());
  });
  // Cancel only after the lab has the request, so that the cancel meets a resume already sent.
  ASSERT_TRUE(lab.WaitForReceived(Rendezvous::RendezvousMessageType::resume, 1, 5000));
  const auto start = std::chrono::steady_clock::now();
  cancel.Cancel();
  // The renewal thread writes reply, so it may be read only after the join.
  renewal.join();
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
  EXPECT_EQ(reply.Code(), ErrorCode::closed);
  EXPECT_TRUE(cancel.Cancelled());
  EXPECT_TRUE(client->IsConnected());
  client->Disconnect();
  std::filesystem::remove(ca);
}

} // namespace
} // namespace Quorvane::Transport
