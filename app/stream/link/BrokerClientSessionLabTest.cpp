// The stream link's session against the lab machine over its life: failover, renewal and what
// it reports of them, a machine that breaks the protocol or misbehaves, the path preference, the
// direct addresses past the transport's bound, a connect that fails, and the machine's monitor
// count.

#include "app/stream/testing/BrokerClientLabFixture.h"
#include "transport/api/quorvane_transport.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <future>
#include <regex>
#include <thread>

namespace Quorvane::Stream::Testing {
namespace BrokerClientSessionLabTestLocal {
namespace {

using namespace std::chrono_literals;

TEST_F(BrokerClientLabTest, FailoverRefreshesThePathAndReportsNoRestoration) {
  auto machine = Machine({"h264-420-8.h264"});
  LabWorldOptions options;
  options.impaired = true;
  StartWorld(machine, options);
  Connect();
  ASSERT_EQ(*session_->establishedPath, "direct");
  ASSERT_TRUE(session_->PumpUntil([&] { return Pictures(0) >= 5; }, 60s));
  world_->DirectLink(0)->Cut();
  ASSERT_TRUE(
      session_->PumpUntil([&] { return LogHas("path now relay-udp relay=lab-relay"); }, 30s))
      << LogText();
  EXPECT_TRUE(LogHas("^\\[BrokerClient\\] event failover reason=")) << LogText();
  EXPECT_EQ(session_->client->PathName(), "relay-udp");
  const std::string relay = session_->client->RelayName();
  EXPECT_EQ(relay.rfind("lab-relay", 0), 0u) << relay;
  EXPECT_EQ(session_->client->TransportDescription(), "TLS1.3 (broker relay-udp " + relay + ")");
  const size_t before = Pictures(0);
  EXPECT_TRUE(session_->PumpUntil([&] { return Pictures(0) >= before + 20; }, 60s)) << LogText();
  EXPECT_EQ(session_->pathsRestored, 0);
  EXPECT_EQ(session_->failovers, 1); // so that the controller asks for what went down with it
  EXPECT_EQ(session_->disconnects, 0);
  EXPECT_TRUE(session_->client->Established());
  for (const auto& line : machine->record->Lines())
    EXPECT_NE(Json(line)["kind"], "violation") << line;
}

// A machine sending garbage of every message type: its handshake opens the session once, and the
// first well-formed handshake after it ends the session as a protocol violation, reported once as
// a lost link; nothing of the machine's is handled after it.
TEST_F(BrokerClientLabTest, ASecondHandshakeOnTheSessionEndsIt) {
  auto machine = Machine({"h264-420-8.h264"});
  machine->options.hostile = Lab::HostileKind::malformed;
  StartWorld(machine);
  Connect();
  ASSERT_TRUE(session_->PumpUntil([&] { return session_->disconnects >= 1; }, 30s)) << LogText();
  EXPECT_TRUE(LogHas("^\\[BrokerClient\\] the machine broke the stream protocol \\(a second "
                     "handshake on the same session\\); closing the session$"))
      << LogText();
  // The batch that held the second handshake may still hand on what came before it; once the
  // receive thread has moved past that batch, and then past more of the machine's noise, nothing
  // new has reached the controller. The link stays open meanwhile, as it would until the
  // controller closes it: a closed link holds back everything anyway. A renewal of the connection
  // meanwhile (a loaded machine) ends the machine's noise: the renewed session waits for a hello
  // that the ended session's link never sends.
  bool renewed = false;
  ASSERT_TRUE(LaterBytesHandled(*session_, &renewed));
  const auto reached = [&] {
    return std::vector<size_t>{session_->handshakes.size(), size_t(session_->stats),
                               size_t(session_->pongs), session_->commands.size(),
                               session_->layouts.size()};
  };
  const std::vector<size_t> before = reached();
  for (int batch = 0; batch < 8 && !renewed; ++batch)
    ASSERT_TRUE(LaterBytesHandled(*session_, &renewed));
  EXPECT_EQ(reached(), before) << "handshakes, stats, pongs, commands, layouts";
  EXPECT_EQ(session_->handshakes.size(), 1u);
  EXPECT_EQ(session_->disconnects, 1);
  EXPECT_FALSE(session_->client->Established());
  // The link holds itself while its session is open; the controller's close lets it go.
  session_->client->Close();
  EXPECT_TRUE(LinkWorkDone(*session_, session_->client));
  EXPECT_EQ(session_->disconnects, 1);
}

// The machine's noise ends each session with a second handshake some turns in. Had it sent a
// picture of its own ahead of that, the client would show it whenever it decoded it first, and a
// connect meant to fail for want of a picture would succeed on a loaded client. So no session of
// it, the one after a reconnect included, brings the client a picture: not one the machine sent,
// and not one its noise decodes into.
TEST_F(BrokerClientLabTest, AMalformedMachineBringsNoPictureInAnySession) {
  auto machine = Machine({"h264-420-8.h264"});
  machine->options.hostile = Lab::HostileKind::malformed;
  StartWorld(machine);
  for (int attempt = 1; attempt <= 2; ++attempt) {
    SCOPED_TRACE(attempt);
    Connect();
    ASSERT_TRUE(session_->PumpUntil([&] { return session_->disconnects >= 1; }, 30s)) << LogText();
    ASSERT_EQ(session_->handshakes.size(), 1u); // the session did open, and was met
    // Past the batch that ended the session; then nothing more reaches the pipeline, and each
    // frame it admitted has been decoded (a picture goes to the sink inside the decode). A
    // renewal of the connection meanwhile carries nothing more of the machine's (see above).
    bool renewed = false;
    ASSERT_TRUE(LaterBytesHandled(*session_, &renewed));
    session_->client->Close();
    ASSERT_TRUE(LinkWorkDone(*session_, session_->client));
    auto& sequences = session_->pipeline->State().sequences;
    ASSERT_TRUE(session_->PumpUntil(
        [&] {
          Platform::MutexLock lock(sequences.lock);
          return std::all_of(sequences.pendingDecodes.begin(), sequences.pendingDecodes.end(),
                             [](const auto& pending) { return pending.second == 0; });
        },
        30s));
    session_->main.RunPending();
    EXPECT_EQ(Pictures(0), 0u);
    EXPECT_TRUE(session_->firstPictures.empty());
  }
  EXPECT_TRUE(machine->sendTimes->Snapshot().empty()) << "the machine sent pictures of its own";
}

std::atomic<size_t> gTransportLines{0};
void CountTransportLine(const char*, const char*) {
  gTransportLines.fetch_add(1);
}

// Each way a machine can misbehave, for eight seconds: what the client logs of it (the transport
// and the link together, the lab's own machine side included) stays within 400 lines. A line per
// dropped piece of noise once wrote thousands a second.
TEST_F(BrokerClientLabTest, AHostileMachineKeepsTheLogWithinItsBound) {
  constexpr size_t kBound = 400;
  for (Lab::HostileKind kind :
       {Lab::HostileKind::keyframes, Lab::HostileKind::malformed, Lab::HostileKind::random,
        Lab::HostileKind::stall, Lab::HostileKind::drops, Lab::HostileKind::damaged}) {
    SCOPED_TRACE(static_cast<int>(kind));
    auto machine = Machine({"h264-420-8.h264"});
    machine->options.hostile = kind;
    StartWorld(machine);
    gTransportLines = 0;
    ct_log_set_sink(&CountTransportLine);
    Connect();
    session_->PumpUntil([] { return false; }, 8s);
    ct_log_set_sink(nullptr);
    const size_t lines = gTransportLines.load() + session_->LogLines().size();
    EXPECT_LE(lines, kBound) << gTransportLines.load() << " transport lines\n" << LogText();
    session_->client->Close();
    session_.reset();
    world_.reset();
  }
}

// The first message the machine received on the session bound last (a renewal's), by its kind.
std::string FirstMessageOfLastSession(const std::vector<std::string>& lines) {
  std::string first;
  for (const auto& line : lines) {
    const auto j = nlohmann::json::parse(line);
    if (j.value("kind", "") == "sessionBound" && !j.contains("head"))
      first.clear();
    else if (first.empty() && j.contains("type"))
      first = j.value("kind", "");
  }
  return first;
}

// The machine stops (its session with it) while the rendezvous still answers: the transport
// renews the session and meets a machine whose session started afresh. The renewed connection
// opens with the hello, ahead of what the client queued while the path was down; the machine
// answers with its handshake, which the link takes as the renewed session's first, and streams
// again. The controller hears of the restoration once, and the path names are read again.
TEST_F(BrokerClientLabTest, ARenewalThatMeetsARestartedMachineOpensWithTheHello) {
  StartWorld(Machine({"h264-420-8.h264"}));
  Connect();
  ASSERT_TRUE(session_->PumpUntil([&] { return Pictures(0) >= 3; }, 60s));
  const size_t pathLines = [&] {
    size_t n = 0;
    for (const auto& line : session_->LogLines())
      n += line.rfind("[BrokerClient] path now ", 0) == 0;
    return n;
  }();
  EXPECT_EQ(pathLines, 0u);
  world_->StopHosts();
  // What the controller and the channels send while the machine is away waits for the renewal.
  std::atomic<bool> restored{false};
  std::thread sender([&] {
    while (!restored.load()) {
      session_->client->Send(MakeCommandMessage({8, 1, 2, 3}));
      std::this_thread::sleep_for(20ms);
    }
  });
  const bool renewed = session_->PumpUntil([&] { return session_->pathsRestored >= 1; }, 30s);
  restored = true;
  sender.join();
  ASSERT_TRUE(renewed) << LogText();
  const size_t pictures = Pictures(0);
  ASSERT_TRUE(session_->PumpUntil([&] { return Pictures(0) > pictures + 3; }, 30s)) << LogText();
  EXPECT_EQ(session_->pathsRestored, 1);
  EXPECT_TRUE(LogHas("^\\[BrokerClient\\] event restored reason="));
  EXPECT_TRUE(LogHas("^\\[BrokerClient\\] path now (direct|relay-udp)")) << LogText();
  EXPECT_EQ(stream_->record->LinesOf("hello").size(), 2u);
  EXPECT_EQ(FirstMessageOfLastSession(stream_->record->Lines()), "hello");
  EXPECT_TRUE(stream_->record->LinesOf("violation").empty())
      << stream_->record->LinesOf("violation").front();
  EXPECT_FALSE(LogHas("broke the stream protocol")) << LogText();
  EXPECT_EQ(session_->disconnects, 0);
  EXPECT_TRUE(session_->client->Established());
}

// Every path is cut, so no standby can carry the session and the transport renews it under a new
// session id. The machine carries its side of the session on into the renewed one, which the
// client opens with its hello as any session: the machine answers with its handshake, then the
// client's ping, and streams again.
TEST_F(BrokerClientLabTest, ARenewedSessionCarriedOnAtTheMachineOpensWithTheHello) {
  LabWorldOptions options;
  options.impaired = true;
  StartWorld(Machine({"h264-420-8.h264"}), options);
  Connect();
  ASSERT_TRUE(session_->PumpUntil([&] { return Pictures(0) >= 3; }, 60s));
  world_->CutEverything();
  ASSERT_TRUE(session_->PumpUntil([&] { return session_->pathsRestored >= 1; }, 60s)) << LogText();
  EXPECT_TRUE(LogHas("^\\[BrokerClient\\] event silent_renewal reason=")) << LogText();
  EXPECT_GE(world_->HostsStarted(), 2u);
  const size_t pictures = Pictures(0);
  session_->client->Send(MakeCommandMessage({8, 1, 2, 3}));
  ASSERT_TRUE(
      session_->PumpUntil([&] { return session_->pongs >= 1 && Pictures(0) > pictures + 3; }, 30s))
      << LogText();
  EXPECT_EQ(stream_->record->LinesOf("renewed").size(), 1u);
  EXPECT_EQ(stream_->record->LinesOf("hello").size(), 2u);
  EXPECT_EQ(FirstMessageOfLastSession(stream_->record->Lines()), "hello");
  EXPECT_TRUE(stream_->record->LinesOf("violation").empty())
      << stream_->record->LinesOf("violation").front();
  EXPECT_TRUE(stream_->record->LinesOf("closed").empty()) << "the machine ended the session";
  EXPECT_FALSE(LogHas("event peer_closed")) << LogText();
  EXPECT_FALSE(LogHas("broke the stream protocol")) << LogText();
  EXPECT_EQ(session_->disconnects, 0);
}

// close() while the connect's thread publishes the remote log's session id: close()'s withdrawal
// never overtakes it, so the remote log does not keep the id of a closed link.
TEST_F(BrokerClientLabTest, PreferenceOutcomeIsRecordedWhenTheWishIsNotMet) {
  LabWorldOptions options;
  options.noDirect = true;
  StartWorld(Machine({"h264-420-8.h264"}), options);
  session_ = TestSession::Make({});
  session_->settings.Set("quorvane.ui.pathPreference", "direct");
  session_->Connect(world_->RendezvousUrl(), world_->StunEndpoint(), world_->MachineId(),
                    world_->SessionToken());
  ASSERT_TRUE(session_->PumpUntil(
      [&] { return session_->establishedPath.has_value() || session_->failure.has_value(); }, 30s));
  if (session_->establishedPath) {
    EXPECT_EQ(*session_->establishedPath, "relay-udp");
    EXPECT_EQ(session_->settings.GetString("quorvane.ui.lastPreferenceOutcome"),
              "you asked for a direct connection, you got relay over UDP");
    EXPECT_TRUE(LogHas("session up via relay-udp endpoint=[^ ]* relay=lab-relay")) << LogText();
  } else {
    // A strict direct preference may refuse the relay instead; then nothing is recorded.
    EXPECT_EQ(session_->settings.Get("quorvane.ui.lastPreferenceOutcome"), std::nullopt);
  }
}

// A machine that names its direct address more often than the transport keeps addresses: the
// link reads how many it dropped from the transport's extra statistics.
TEST_F(BrokerClientLabTest, DirectAddressesPastTheTransportsBoundAreCountedForTheLink) {
  LabWorldOptions options;
  options.directLater = true;
  options.directCandidateCopies = 6; // the transport keeps four
  StartWorld(Machine({"h264-420-8.h264"}), options);
  Connect();
  ASSERT_EQ(*session_->establishedPath, "relay-udp");
  EXPECT_EQ(session_->client->PeerCandidatesDropped(), 0u);
  world_->OpenDirect();
  // The transport tries for a direct path some seconds into the session.
  EXPECT_TRUE(
      session_->PumpUntil([&] { return session_->client->PeerCandidatesDropped() >= 2; }, 60s))
      << session_->client->PeerCandidatesDropped() << "\n"
      << LogText();
}

TEST_F(BrokerClientLabTest, FailedConnectReportsTheTransportsCodeAndFreesTheClient) {
  StartWorld(Machine({"h264-420-8.h264"}));
  session_ = TestSession::Make({});
  // A machine the service does not know.
  session_->Connect(world_->RendezvousUrl(), world_->StunEndpoint(),
                    "00000000-0000-4000-8000-000000000000", world_->SessionToken());
  ASSERT_TRUE(session_->PumpUntil([&] { return session_->failure.has_value(); }, 60s));
  EXPECT_FALSE(session_->failure->first.empty());
  EXPECT_EQ(session_->failure->second.rfind("ct_client_connect rc=", 0), 0u)
      << session_->failure->second;
  EXPECT_NE(session_->failure->second.find(" code=" + session_->failure->first + " "),
            std::string::npos);
  EXPECT_FALSE(session_->client->Established());
  EXPECT_EQ(session_->client->TransportDescription(), "\u2014");
  session_->client->Close();
  session_->client->Close(); // harmless
}

TEST(StreamMachineTest, HasOneToFourMonitors) {
  for (size_t count : {size_t{0}, size_t{5}}) {
    LabWorldOptions options;
    options.stream = Machine(std::vector<std::string>(count, "h264-420-8.h264"));
    LabWorld world(std::move(options));
    EXPECT_FALSE(world.Start().IsOk()) << count << " monitors";
  }
}

} // namespace
} // namespace BrokerClientSessionLabTestLocal
} // namespace Quorvane::Stream::Testing
