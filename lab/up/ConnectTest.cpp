// Connect through the flat interface against the whole lab on loopback.

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include <sys/prctl.h>
#include <sys/wait.h>

#include "lab/up/EventLog.h"
#include "lab/up/LabWorld.h"
#include "transport/api/quorvane_transport.h"
#include "transport/base/Clock.h"
#include "transport/base/Encoding.h"
#include "transport/core/FlatHandles.h"
#include "transport/ice/ResumeTicket.h"
#include "transport/rendezvous/Cbor.h"
#include "wireformat/Envelope.h"

namespace Quorvane::Lab {
namespace {

using Transport::SteadyNowMs;

struct Echo {
  std::mutex mutex;
  std::vector<uint8_t> bytes; // guarded by mutex
  static void On(void* context, const uint8_t* data, size_t length) {
    auto* e = static_cast<Echo*>(context);
    std::lock_guard<std::mutex> lock(e->mutex);
    e->bytes.insert(e->bytes.end(), data, data + length);
  }
  size_t Size() {
    std::lock_guard<std::mutex> lock(mutex);
    return bytes.size();
  }
};

// Counts the echoed frames by the sequence number each carries in its payload.
struct SequenceEcho {
  std::mutex mutex;
  std::vector<uint8_t> bytes; // guarded by mutex
  static void On(void* context, const uint8_t* data, size_t length) {
    auto* e = static_cast<SequenceEcho*>(context);
    std::lock_guard<std::mutex> lock(e->mutex);
    e->bytes.insert(e->bytes.end(), data, data + length);
  }
  // Sequence numbers of the whole frames received, in order.
  std::vector<uint32_t> Sequences() {
    std::lock_guard<std::mutex> lock(mutex);
    std::vector<uint32_t> out;
    for (size_t at = 0; at + 40 <= bytes.size(); at += 40) {
      uint32_t seq;
      std::memcpy(&seq, bytes.data() + at + 12, 4);
      out.push_back(seq);
    }
    return out;
  }
};

class ConnectTest : public ::testing::Test {
protected:
  void SetUp() override {
    std::string pattern =
        (std::filesystem::temp_directory_path() / "quorvane-connect-XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    dataHome_ = pattern;
    // The trust cache lives under the data folder; keep it out of the real one.
    ::setenv("XDG_DATA_HOME", dataHome_.c_str(), 1);
  }
  // Sinks for session callbacks live in the fixture, so that they outlive the session that
  // TearDown closes: a frame or event may still arrive after a test's last line.
  EventLog events_;
  Echo echo_;
  SequenceEcho sequences_;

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

  void StartWorld(LabWorldOptions options = {}) {
    world_ = std::make_unique<LabWorld>(std::move(options));
    ASSERT_TRUE(world_->Start().IsOk());
    ::setenv("SSL_CERT_FILE", world_->CaFile().c_str(), 1);
  }

  void MakeClient(int32_t preference = CT_PATH_AUTO, const std::string& url = "",
                  uint32_t requestTimeoutMs = 0, bool withStun = true) {
    url_ = url.empty() ? world_->RendezvousUrl() : url;
    stun_ = world_ && withStun ? world_->StunEndpoint() : "";
    const char* urls[] = {url_.c_str()};
    ct_client_config config{};
    config.rendezvous_urls = urls;
    config.rendezvous_url_count = 1;
    config.stun_endpoint = stun_.empty() ? nullptr : stun_.c_str();
    config.path_preference = preference;
    config.request_timeout_ms = requestTimeoutMs;
    ASSERT_EQ(ct_client_create(&config, &client_), 0);
  }

  ct_result Connect(const std::string& token = "") {
    return ct_client_connect(client_,
                             token.empty() ? world_->SessionToken().c_str() : token.c_str(),
                             world_->MachineId().c_str(), &session_);
  }

  std::string dataHome_;
  std::unique_ptr<LabWorld> world_;
  std::string url_, stun_;
  ct_client* client_ = nullptr;
  ct_session* session_ = nullptr;
};

TEST_F(ConnectTest, PathFollowsPreferenceAndWhatTheMachineOffers) {
  struct Case {
    const char* name;
    bool noDirect;
    int32_t preference;
    const char* path;
  } cases[] = {
      {"auto prefers direct", false, CT_PATH_AUTO, "direct"},
      {"relay preference", false, CT_PATH_RELAY, "relay-udp"},
      {"no direct candidates", true, CT_PATH_AUTO, "relay-udp"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LabWorldOptions options;
    options.noDirect = c.noDirect;
    StartWorld(options);
    MakeClient(c.preference);
    ASSERT_EQ(Connect(), 0) << ct_client_last_error(client_) << " "
                            << ct_client_last_error_detail(client_);
    EXPECT_STREQ(ct_session_path_kind(session_), c.path);
    // The service hears how the race went.
    ASSERT_TRUE(world_->Rendezvous().WaitForReceived(
        Transport::Rendezvous::RendezvousMessageType::session_result, 1, kWaitMs));
    ct_session_free(session_);
    session_ = nullptr;
    ct_client_free(client_);
    client_ = nullptr;
    world_.reset();
  }
}

TEST_F(ConnectTest, SessionResultReportsTheWinner) {
  StartWorld();
  MakeClient(CT_PATH_RELAY);
  ASSERT_EQ(Connect(), 0) << ct_client_last_error_detail(client_);
  ASSERT_TRUE(world_->Rendezvous().WaitForReceived(
      Transport::Rendezvous::RendezvousMessageType::session_result, 1, kWaitMs));
  for (const auto& m : world_->Rendezvous().Received()) {
    if (m.type != Transport::Rendezvous::RendezvousMessageType::session_result)
      continue;
    std::string win, requested, reason;
    ASSERT_TRUE(Transport::Rendezvous::CborFindText(m.payload, "winMode", win));
    ASSERT_TRUE(Transport::Rendezvous::CborFindText(m.payload, "prefRequested", requested));
    ASSERT_TRUE(Transport::Rendezvous::CborFindText(m.payload, "prefReason", reason));
    EXPECT_EQ(win, "relay-udp");
    EXPECT_EQ(requested, "relay");
    EXPECT_EQ(reason, "as_requested");
  }
}

TEST_F(ConnectTest, RefusalsBeforeAnyPathIsUsed) {
  struct Case {
    const char* name;
    bool otherHostTenant;
    bool otherTokenTenant;
    const char* error;
  } cases[] = {
      {"host certificate of another tenant", true, false, "cert_tenant_mismatch"},
      {"token of another tenant", false, true, "tenant_mismatch"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LabWorldOptions options;
    if (c.otherHostTenant)
      options.hostCertTenantId = "0b1c2d3e-4f50-4617-b829-3a4b5c6d7e8f";
    StartWorld(options);
    MakeClient();
    const std::string token =
        c.otherTokenTenant
            ? LabWorld::SessionTokenFor("quorvane:v2-0b1c2d3e-4f50-4617-b829-3a4b5c6d7e8f")
            : "";
    EXPECT_NE(Connect(token), 0);
    EXPECT_EQ(session_, nullptr);
    EXPECT_STREQ(ct_client_last_error(client_), c.error) << ct_client_last_error_detail(client_);
    // Every failure after the assignment still reports to the service, once, with its code.
    ASSERT_TRUE(world_->Rendezvous().WaitForReceived(
        Transport::Rendezvous::RendezvousMessageType::session_result, 1, kWaitMs));
    size_t results = 0;
    for (const auto& m : world_->Rendezvous().Received()) {
      if (m.type != Transport::Rendezvous::RendezvousMessageType::session_result)
        continue;
      ++results;
      std::string reason, code;
      EXPECT_TRUE(Transport::Rendezvous::CborFindText(m.payload, "prefReason", reason));
      EXPECT_TRUE(Transport::Rendezvous::CborFindText(m.payload, "errorCode", code));
      EXPECT_EQ(reason, "no_path");
      EXPECT_EQ(code, c.error);
    }
    EXPECT_EQ(results, 1u);
    ct_client_free(client_);
    client_ = nullptr;
    world_.reset();
  }
}

TEST_F(ConnectTest, PrewarmLearnsTheMappingAndIsReArmedAfterConnect) {
  StartWorld();
  MakeClient();
  ASSERT_EQ(ct_client_prewarm(client_), 0);
  ASSERT_EQ(ct_client_prewarm(client_), 0);
  auto& transport = *client_->transport;
  ASSERT_TRUE(WaitFor([&] { return transport.PrewarmMapping().has_value(); }, kWaitMs));
  EXPECT_EQ(transport.PrewarmMapping()->ip, "127.0.0.1");
  ASSERT_EQ(Connect(), 0) << ct_client_last_error_detail(client_);
  // The next connect finds a fresh early socket whose mapping is learnt again.
  EXPECT_TRUE(transport.KeeperRunning());
  EXPECT_TRUE(WaitFor([&] { return transport.PrewarmMapping().has_value(); }, kWaitMs));
  // The race's own STUN answer confirmed the prewarm mapping, which went out once.
  size_t published = 0;
  for (const auto& m : world_->Rendezvous().Received())
    published += m.type == Transport::Rendezvous::RendezvousMessageType::candidates;
  EXPECT_EQ(published, 1u);
}

TEST_F(ConnectTest, TheServicesStunServerReplacesAMissingOne) {
  StartWorld();
  MakeClient(CT_PATH_AUTO, "", 0, false);
  ASSERT_EQ(ct_client_prewarm(client_), 0);
  EXPECT_EQ(ct_client_stun_endpoint(client_), nullptr);
  ASSERT_EQ(Connect(), 0) << ct_client_last_error_detail(client_);
  EXPECT_EQ(ct_client_stun_endpoint(client_), world_->StunEndpoint());
}

TEST_F(ConnectTest, RelayPreferencePublishesNothingAndRacesNoDirectPath) {
  StartWorld();
  MakeClient(CT_PATH_RELAY);
  ASSERT_EQ(ct_client_prewarm(client_), 0);
  ASSERT_TRUE(WaitFor([&] { return client_->transport->PrewarmMapping().has_value(); }, kWaitMs));
  ASSERT_EQ(Connect(), 0) << ct_client_last_error_detail(client_);
  EXPECT_STREQ(ct_session_path_kind(session_), "relay-udp");
  for (const auto& m : world_->Rendezvous().Received())
    EXPECT_NE(m.type, Transport::Rendezvous::RendezvousMessageType::candidates);
}

TEST_F(ConnectTest, SessionCloseFromTheServiceEndsTheSession) {
  StartWorld();
  MakeClient();
  ASSERT_EQ(Connect(), 0) << ct_client_last_error_detail(client_);
  EventLog& events = events_;
  ASSERT_EQ(ct_session_on_event(session_, &EventLog::On, &events), 0);
  uint8_t id[16];
  ASSERT_EQ(ct_session_copy_id(session_, id), 0);
  Transport::Rendezvous::Bytes16 sessionId;
  std::copy(id, id + 16, sessionId.begin());
  world_->Rendezvous().SendSessionClose(sessionId, "admin_ended");
  ASSERT_TRUE(WaitFor([&] { return !events.Text().empty(); }, kWaitMs));
  EXPECT_EQ(events.Text(), "peer_closed:admin_ended;");
  const uint8_t byte = 1;
  EXPECT_EQ(ct_session_send(session_, &byte, 1), 7);
  EXPECT_EQ(client_->transport->SessionCount(), 0u);
}

// A clock that follows real time and counts its readings.
struct CountingClock final : Transport::Clock {
  mutable std::atomic<uint64_t> reads{0};
  uint64_t NowNs() const override {
    ++reads;
    return Transport::SteadyClock().NowNs();
  }
};

TEST_F(ConnectTest, ResumeTradesTheTicketForANewPathAndTraceId) {
  StartWorld();
  MakeClient();
  auto& transport = *client_->transport;
  // The sessions run on the clock the test sets, and a renewal's socket comes from the opener
  // (here real sockets). The client keeps both until it goes, so they outlive the test body.
  static CountingClock sessionClock, renewalClock;
  static std::atomic<int> opened{0};
  // Counted afresh for each run of the test (a repeated run finds them from the last).
  sessionClock.reads = 0;
  renewalClock.reads = 0;
  opened = 0;
  transport.SetSessionNetwork(
      &sessionClock, []() -> Transport::Result<std::unique_ptr<Transport::Net::DatagramSocket>> {
        ++opened;
        auto udp = std::make_unique<Transport::Net::UdpSocket>();
        if (!udp->OpenDualStack().IsOk() || !udp->Bind(0).IsOk())
          return Transport::Status(Transport::ErrorCode::network, "no socket");
        return std::unique_ptr<Transport::Net::DatagramSocket>(std::move(udp));
      });
  // The ticket lives in the session's own renewal; the test trades the copy the service handed
  // the connect, as that renewal would.
  std::mutex ticketMutex;
  std::string handedTicket;
  world_->Rendezvous().SetSecretsObserver([&](const auto&, const std::string& ticket, const auto&) {
    std::lock_guard<std::mutex> lock(ticketMutex);
    handedTicket = ticket;
  });
  ASSERT_EQ(Connect(), 0) << ct_client_last_error_detail(client_);
  world_->Rendezvous().SetSecretsObserver({});
  EXPECT_GT(sessionClock.reads.load(), 0u);
  Transport::Ice::ResumeTicketStore ticket;
  {
    std::lock_guard<std::mutex> lock(ticketMutex);
    auto parsed = Transport::Ice::ResumeTicket::Parse(handedTicket);
    ASSERT_TRUE(parsed.Ok()) << "the connect was handed no resume ticket";
    ticket.Set(parsed.Value());
  }
  std::array<uint8_t, 16> sessionId{};
  ASSERT_EQ(ct_session_copy_id(session_, sessionId.data()), 0);
  const std::array<uint8_t, 16> first = sessionId;
  std::array<uint8_t, 16> machine{};
  ASSERT_TRUE(Transport::Encoding::ParseUuid(world_->MachineId(), machine.data()));
  const std::string trace = transport.TraceId();
  std::unique_ptr<Transport::Net::DatagramSocket> socket;
  std::shared_ptr<const Transport::Bind::SessionBinding> binding;
  // A renewal hands its session's clock on: the new path's race runs on it.
  auto outcome =
      transport.Resume(sessionId, machine, ticket, socket, binding, nullptr, &renewalClock);
  ASSERT_TRUE(outcome.Ok()) << outcome.GetStatus().detail;
  EXPECT_EQ(opened.load(), 1);
  EXPECT_GT(renewalClock.reads.load(), 0u);
  EXPECT_NE(sessionId, first);
  EXPECT_TRUE(socket);
  EXPECT_TRUE(binding);
  EXPECT_EQ(transport.PreviousTraceId(), trace);
  EXPECT_NE(transport.TraceId(), trace);
  EXPECT_EQ(world_->HostsStarted(), 2u);
  // A resume reports nothing to the service and records no error.
  EXPECT_EQ(std::string(ct_client_last_error(client_)), "ok");
}

TEST_F(ConnectTest, ASessionWhoseMachineVanishedIsRenewedThroughResume) {
  StartWorld();
  MakeClient();
  ASSERT_EQ(Connect(), 0) << ct_client_last_error_detail(client_);
  EventLog& events = events_;
  Echo& echo = echo_;
  ASSERT_EQ(ct_session_on_event(session_, &EventLog::On, &events), 0);
  ASSERT_EQ(ct_session_on_recv(session_, &Echo::On, &echo), 0);
  uint8_t first[16];
  ASSERT_EQ(ct_session_copy_id(session_, first), 0);
  world_->StopHosts();
  ASSERT_TRUE(WaitFor([&] { return world_->HostsStarted() >= 2; }, kWaitMs)) << events.Text();
  // A frame on the renewed session comes back from the new host side.
  std::vector<uint8_t> frame(40, 0);
  WireFormat::WriteEnvelopeHead(frame.data(), {0, 20, 0});
  ASSERT_TRUE(WaitFor(
      [&] {
        ct_session_send(session_, frame.data(), frame.size());
        return echo.Size() > 0;
      },
      kWaitMs))
      << events.Text();
  uint8_t renewed[16];
  ASSERT_EQ(ct_session_copy_id(session_, renewed), 0);
  EXPECT_NE(std::memcmp(first, renewed, 16), 0);
  EXPECT_NE(events.Text().find("restored:"), std::string::npos) << events.Text();
}

std::vector<uint8_t> EchoFrame(uint8_t fill) {
  std::vector<uint8_t> frame(40, fill);
  // The timestamp keeps the fill, as the body does.
  const uint64_t stamp = WireFormat::LoadLe64(frame.data() + WireFormat::kEnvelopeTimestampAt);
  WireFormat::WriteEnvelopeHead(frame.data(), {0, 20, stamp});
  return frame;
}

// Closing a session whose renewal waits on an unanswered resume returns at once.
TEST_F(ConnectTest, CloseInterruptsARenewalWaitingOnTheService) {
  LabWorldOptions options;
  options.noRelay = true; // no standby to fail over to first: the silence goes to renewal
  StartWorld(options);
  MakeClient();
  ASSERT_EQ(Connect(), 0) << ct_client_last_error_detail(client_);
  EventLog& events = events_;
  ASSERT_EQ(ct_session_on_event(session_, &EventLog::On, &events), 0);
  LabScript script;
  script.dropReplies = true; // the resume is never answered (request time-out 10 s)
  world_->Rendezvous().SetScript(script);
  world_->StopHosts();
  const auto frame = EchoFrame(0x33);
  // Traffic that goes unanswered makes the path silent.
  ASSERT_TRUE(WaitFor(
      [&] {
        ct_session_send(session_, frame.data(), frame.size());
        return events.Text().find("silent_renewal") != std::string::npos;
      },
      kWaitMs))
      << events.Text();
  // Into the resume exchange: the service has the resume and holds its answer.
  ASSERT_TRUE(world_->Rendezvous().WaitForReceived(Rdv::RendezvousMessageType::resume, 1, 20000));
  const uint64_t start = SteadyNowMs();
  // The frames sent into the silent path were never acknowledged, and the close says so.
  EXPECT_EQ(ct_session_close(session_), CT_TIMEOUT);
  EXPECT_LT(SteadyNowMs() - start, 2000u);
}

// Closing a session whose renewal is dialling a rendezvous service that accepts the connection
// and then says nothing returns at once, not after the dial's time-out.
TEST_F(ConnectTest, CloseInterruptsARenewalDiallingASilentService) {
  LabWorldOptions options;
  options.noRelay = true;
  StartWorld(options);
  MakeClient();
  ASSERT_EQ(Connect(), 0) << ct_client_last_error_detail(client_);
  EventLog& events = events_;
  ASSERT_EQ(ct_session_on_event(session_, &EventLog::On, &events), 0);
  LabScript script;
  script.tcp = LabScript::Tcp::silent; // the renewal's fresh connection never hears TLS
  world_->Rendezvous().SetScript(script);
  const size_t dialled = world_->Rendezvous().ConnectionsAccepted();
  world_->StopHosts();
  const auto frame = EchoFrame(0x34);
  ASSERT_TRUE(WaitFor(
      [&] {
        ct_session_send(session_, frame.data(), frame.size());
        return events.Text().find("silent_renewal") != std::string::npos;
      },
      kWaitMs))
      << events.Text();
  // Into the dial: the service has accepted the renewal's connection and says nothing.
  ASSERT_TRUE(world_->Rendezvous().WaitUntil(
      [&] { return world_->Rendezvous().ConnectionsAccepted() > dialled; }, 20000));
  const uint64_t start = SteadyNowMs();
  EXPECT_EQ(ct_session_close(session_), CT_TIMEOUT); // the unanswered frames were not delivered
  EXPECT_LT(SteadyNowMs() - start, 2000u);
}

// The application may free the client from inside the event that tells it the service ended its
// session: that event comes from the client's own closer thread, which must not wait for itself.
TEST_F(ConnectTest, TheClientMayBeFreedFromTheServicesCloseEvent) {
  StartWorld();
  MakeClient();
  ASSERT_EQ(Connect(), 0) << ct_client_last_error_detail(client_);
  struct Freer {
    ct_client* client = nullptr;
    std::atomic<bool> freed{false};
    static void On(void* context, const char* name, const char*) {
      auto* f = static_cast<Freer*>(context);
      if (std::strcmp(name, "peer_closed") != 0 || f->client == nullptr)
        return;
      ct_client_free(std::exchange(f->client, nullptr));
      f->freed = true;
    }
  };
  static Freer freer;                             // outlives the session's last delivery
  freer.client = std::exchange(client_, nullptr); // the callback owns it now
  freer.freed = false;
  ASSERT_EQ(ct_session_on_event(session_, &Freer::On, &freer), 0);
  uint8_t id[16];
  ASSERT_EQ(ct_session_copy_id(session_, id), 0);
  Transport::Rendezvous::Bytes16 sessionId;
  std::copy(id, id + 16, sessionId.begin());
  world_->Rendezvous().SendSessionClose(sessionId, "admin_ended");
  ASSERT_TRUE(WaitFor([&] { return freer.freed.load(); }, kWaitMs));
  const uint8_t byte = 1;
  EXPECT_EQ(ct_session_send(session_, &byte, 1), CT_CLOSED);
}

// A head is a session of its own to the same machine, on the connect's rendezvous connection;
// freeing the client while it runs leaves it working (or cleanly refusing), never dangling.
TEST_F(ConnectTest, HeadAttachOpensASecondSessionThatOutlivesTheClient) {
  StartWorld();
  MakeClient();
  uint8_t none[16] = {1};
  ct_session* head = nullptr;
  EXPECT_EQ(ct_client_attach_head(client_, none, 1, &head), CT_CLOSED);
  EXPECT_STREQ(ct_client_last_error_detail(client_),
               "no rendezvous connection to attach a head on");
  EXPECT_EQ(head, nullptr);

  ASSERT_EQ(Connect(), 0) << ct_client_last_error_detail(client_);
  uint8_t parent[16];
  ASSERT_EQ(ct_session_copy_id(session_, parent), 0);
  ASSERT_EQ(ct_client_attach_head(client_, parent, 1, &head), 0)
      << ct_client_last_error_detail(client_);
  ASSERT_NE(head, nullptr);
  uint8_t headId[16];
  ASSERT_EQ(ct_session_copy_id(head, headId), 0);
  EXPECT_NE(std::memcmp(parent, headId, 16), 0);
  EXPECT_EQ(world_->HostsStarted(), 2u); // a host side of its own on the same machine
  EXPECT_EQ(client_->transport->SessionCount(), 1u);

  Echo& echo = echo_;
  ASSERT_EQ(ct_session_on_recv(head, &Echo::On, &echo), 0);
  const auto frame = EchoFrame(0x11);
  ASSERT_EQ(ct_session_send(head, frame.data(), frame.size()), 0);
  ASSERT_TRUE(WaitFor([&] { return echo.Size() >= frame.size(); }, kWaitMs));

  // The client goes first; the head's handle stays the app's to use and free.
  ct_session_close(session_);
  ct_session_free(session_);
  session_ = nullptr;
  ct_client_free(client_);
  client_ = nullptr;
  const size_t before = echo.Size();
  ASSERT_EQ(ct_session_send(head, frame.data(), frame.size()), 0);
  EXPECT_TRUE(WaitFor([&] { return echo.Size() >= before + frame.size(); }, kWaitMs));
  EXPECT_EQ(ct_session_close(head), 0);
  ct_session_free(head);
}

// A session whose I/O thread cannot start fails the connect and the head attach that made it,
// with the reason, and leaves nothing behind; the client connects again once threads start.
TEST_F(ConnectTest, ASessionThatCannotStartFailsItsConnectOrHeadAttach) {
  StartWorld();
  MakeClient();
  int refused = 0;
  auto noThreads = [&refused](std::function<void()>) -> std::thread {
    ++refused;
    throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again),
                            "no thread for the session");
  };
  client_->transport->SetSessionThreadStarter(noThreads);
  EXPECT_NE(Connect(), 0);
  EXPECT_EQ(session_, nullptr);
  EXPECT_EQ(refused, 1);
  EXPECT_STREQ(ct_client_last_error(client_), "internal");
  EXPECT_NE(std::string(ct_client_last_error_detail(client_)).find("no thread for the session"),
            std::string::npos);
  EXPECT_EQ(client_->transport->SessionCount(), 0u);

  client_->transport->SetSessionThreadStarter({});
  ASSERT_EQ(Connect(), 0) << ct_client_last_error_detail(client_);
  uint8_t parent[16];
  ASSERT_EQ(ct_session_copy_id(session_, parent), 0);
  client_->transport->SetSessionThreadStarter(noThreads);
  ct_session* head = nullptr;
  EXPECT_NE(ct_client_attach_head(client_, parent, 1, &head), 0);
  EXPECT_EQ(head, nullptr);
  EXPECT_EQ(refused, 2);
  EXPECT_STREQ(ct_client_last_error(client_), "internal");
  // The session that did start runs on.
  EXPECT_EQ(client_->transport->SessionCount(), 1u);
  const auto frame = EchoFrame(0x12);
  ASSERT_EQ(ct_session_on_recv(session_, &Echo::On, &echo_), 0);
  ASSERT_EQ(ct_session_send(session_, frame.data(), frame.size()), 0);
  EXPECT_TRUE(WaitFor([&] { return echo_.Size() >= frame.size(); }, kWaitMs));
}

TEST_F(ConnectTest, DeadRendezvousFailsWithinTheRequestTimeout) {
  LabRendezvousOptions o;
  auto pki = MakeLoopbackPki("dead");
  o.certPem = pki.server.Pem();
  o.keyPem = pki.serverKey.PrivatePem();
  std::string refused;
  {
    LabRendezvous gone(o);
    ASSERT_TRUE(gone.Start().IsOk());
    refused = gone.Url();
  }
  // Accepts the TCP connection, then never says a word.
  LabRendezvous silent(o);
  ASSERT_TRUE(silent.Start().IsOk());
  LabScript script;
  script.tcp = LabScript::Tcp::silent;
  silent.SetScript(script);
  for (const std::string& url : {refused, silent.Url()}) {
    SCOPED_TRACE(url);
    MakeClient(CT_PATH_AUTO, url, 1000);
    const uint64_t start = SteadyNowMs();
    ct_session* session = nullptr;
    EXPECT_NE(ct_client_connect(client_, "a.b.c", "7c9e6679-7425-40de-944b-e07fc1f90ae7", &session),
              0);
    // Not a speed check: a silent service would hold the connect for good, and the bound is
    // far enough above the request's second for a loaded sanitized build.
    EXPECT_LT(SteadyNowMs() - start, 30000u);
    EXPECT_STREQ(ct_client_last_error(client_), "network") << ct_client_last_error_detail(client_);
    ct_client_free(client_);
    client_ = nullptr;
  }
}

// A relayed session moves to the machine's direct path once it opens, and back to the relay when
// that path goes silent; the frames sent up to the cut all come back, in order.
TEST_F(ConnectTest, RelayedSessionUpgradesToDirectWithoutLossThenFallsBackToTheRelay) {
  LabWorldOptions options;
  options.directLater = true;
  StartWorld(options);
  MakeClient();
  Transport::UpgradeTimings fast;
  fast.firstAttemptMs = 200;
  client_->transport->SetUpgradeTimings(fast);
  ASSERT_EQ(Connect(), 0) << ct_client_last_error_detail(client_);
  EXPECT_STREQ(ct_session_path_kind(session_), "relay-udp");
  EventLog& events = events_;
  SequenceEcho& echo = sequences_;
  ASSERT_EQ(ct_session_on_event(session_, &EventLog::On, &events), 0);
  ASSERT_EQ(ct_session_on_recv(session_, &SequenceEcho::On, &echo), 0);

  uint32_t sent = 0;
  auto sendSome = [&](int count) {
    for (int i = 0; i < count; ++i) {
      auto frame = EchoFrame(0x22);
      std::memcpy(frame.data() + 12, &sent, 4);
      ASSERT_EQ(ct_session_send(session_, frame.data(), frame.size()), 0);
      ++sent;
    }
  };
  auto has = [&](const char* name) { return events.Text().find(name) != std::string::npos; };

  world_->OpenDirect();
  const uint64_t until = SteadyNowMs() + kWaitMs;
  while (!has("path_upgraded:direct") && SteadyNowMs() < until) {
    sendSome(2);
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ASSERT_TRUE(has("path_upgraded:direct")) << events.Text();
  EXPECT_STREQ(ct_session_path_kind(session_), "direct");
  ImpairedLink* link = world_->DirectLink(0);
  ASSERT_NE(link, nullptr);
  sendSome(20);
  // Everything sent on the relay, across the move and on the direct path comes back in order.
  ASSERT_TRUE(WaitFor([&] { return echo.Sequences().size() >= sent; }, kWaitMs))
      << echo.Sequences().size() << " of " << sent << " " << events.Text();
  const auto seqs = echo.Sequences();
  ASSERT_EQ(seqs.size(), sent);
  for (uint32_t i = 0; i < sent; ++i)
    ASSERT_EQ(seqs[i], i);
  EXPECT_GT(link->Stats(LinkDirection::toTarget).forwarded, 0u);

  link->Cut();
  const uint64_t fallbackBy = SteadyNowMs() + kWaitMs;
  while (!has("path_fallback:direct_silent") && SteadyNowMs() < fallbackBy) {
    sendSome(1);
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ASSERT_TRUE(has("path_fallback:direct_silent")) << events.Text();
  EXPECT_STREQ(ct_session_path_kind(session_), "relay-udp");
  // Frames keep flowing on the relay after the move back, and none is lost: what the direct path
  // swallowed after the cut is resent on the relay by QUIC.
  sendSome(20);
  ASSERT_TRUE(WaitFor([&] { return echo.Sequences().size() >= sent; }, kWaitMs))
      << echo.Sequences().size() << " of " << sent << " " << events.Text();
  const auto all = echo.Sequences();
  ASSERT_EQ(all.size(), sent);
  for (uint32_t i = 0; i < sent; ++i)
    ASSERT_EQ(all[i], i);
  EXPECT_EQ(events.Text().find("failover"), std::string::npos) << events.Text();
  EXPECT_EQ(events.Text().find("lost_frames"), std::string::npos) << events.Text();
}

// A machine whose direct path is open from the start but offered only to an upgrade (`up
// --relay-first`): the candidates the client sends during its race get no answer, so the session
// starts on the relay, and its first upgrade attempt, answered, moves it to the direct path.
TEST_F(ConnectTest, AMachineThatAnswersOnlyUpgradesStartsRelayedThenGoesDirect) {
  LabWorldOptions options;
  options.directLater = true;
  StartWorld(options);
  world_->OpenDirect();
  MakeClient();
  Transport::UpgradeTimings fast;
  fast.firstAttemptMs = 200;
  client_->transport->SetUpgradeTimings(fast);
  ASSERT_EQ(Connect(), 0) << ct_client_last_error_detail(client_);
  EXPECT_STREQ(ct_session_path_kind(session_), "relay-udp");
  EventLog& events = events_;
  ASSERT_EQ(ct_session_on_event(session_, &EventLog::On, &events), 0);
  ASSERT_TRUE(WaitFor(
      [&] { return events.Text().find("path_upgraded:direct") != std::string::npos; }, kWaitMs))
      << events.Text();
  EXPECT_STREQ(ct_session_path_kind(session_), "direct");
}

// The relay in a process of its own, as the benchmarks run it: the session rides it both ways,
// its counters come back from the child, and the child is gone once the lab stops.
TEST_F(ConnectTest, ARelayInAProcessOfItsOwnCarriesTheSession) {
  LabWorldOptions options;
  options.relayTool = QV_LAB_TOOL;
  StartWorld(options);
  MakeClient(CT_PATH_RELAY);
  ASSERT_EQ(Connect(), 0) << ct_client_last_error_detail(client_);
  EXPECT_STREQ(ct_session_path_kind(session_), "relay-udp");
  ASSERT_EQ(ct_session_on_recv(session_, &SequenceEcho::On, &sequences_), 0);
  for (uint32_t i = 0; i < 50; ++i) {
    auto frame = EchoFrame(0x22);
    std::memcpy(frame.data() + 12, &i, 4);
    ASSERT_EQ(ct_session_send(session_, frame.data(), frame.size()), 0);
  }
  ASSERT_TRUE(WaitFor([&] { return sequences_.Sequences().size() >= 50; }, kWaitMs))
      << sequences_.Sequences().size();
  const RelayServer::Counters relay = world_->RelayStats();
  EXPECT_GE(relay.hellos, 2u) << "both ends announced themselves to the child";
  // Packets, not frames: the handshake's and the frames' on their way out and back.
  EXPECT_GE(relay.forwarded, 4u);
  ct_session_close(session_);
  ct_session_free(session_);
  session_ = nullptr;
  world_.reset();
  EXPECT_EQ(::waitpid(-1, nullptr, WNOHANG), -1) << "the relay's process was reaped";
  EXPECT_EQ(errno, ECHILD);
}

// The timer slack of the thread that delivers the session's bytes: the session's own I/O thread.
struct SlackProbe {
  std::atomic<long> slackNs{-1};
  static void On(void* context, const uint8_t*, size_t) {
    static_cast<SlackProbe*>(context)->slackNs.store(::prctl(PR_GET_TIMERSLACK, 0, 0, 0, 0));
  }
};

// The session's paced loop waits exactly as long as pacing asks, where the kernel's default slack
// stretched every paced wait; the application's own threads keep the default.
TEST_F(ConnectTest, ThePacedLoopKeepsItsTimedWaitsExact) {
  StartWorld();
  MakeClient(CT_PATH_RELAY);
  ASSERT_EQ(Connect(), 0) << ct_client_last_error_detail(client_);
  static SlackProbe probe; // outlives the session, whose thread may still call it
  ASSERT_EQ(ct_session_on_recv(session_, &SlackProbe::On, &probe), 0);
  const auto frame = EchoFrame(0x35);
  ASSERT_EQ(ct_session_send(session_, frame.data(), frame.size()), 0);
  ASSERT_TRUE(WaitFor([&] { return probe.slackNs.load() != -1; }, kWaitMs));
  EXPECT_EQ(probe.slackNs.load(), 1);
  EXPECT_NE(::prctl(PR_GET_TIMERSLACK, 0, 0, 0, 0), 1);
}

} // namespace
} // namespace Quorvane::Lab
