// A session over scripted connections: the application's frames and datagrams each way, the path
// taking over and kept alive, the media line, and noise on the stream kept within its log limit.

#include "transport/core/Session.h"
#include "transport/core/SessionFixture.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <future>
#include <mutex>
#include <thread>

#include "transport/api/quorvane_transport.h"
#include "transport/base/Clock.h"
#include "transport/base/Log.h"
#include "transport/core/FailoverMarker.h"
#include "transport/core/FlatHandles.h"
#include "transport/net/DatagramSocket.h"
#include "transport/net/WakePipe.h"

namespace Quorvane::Transport {
namespace SessionTestLocal {
namespace {

TEST(SessionTest, EntriesReachTheConnectionInOrder) {
  Rig rig(false);
  ASSERT_TRUE(rig.session->Start({}).IsOk());
  std::vector<uint8_t> a(10, 'a'), b(10, 'b'), d = {'d'};
  ASSERT_TRUE(rig.session->Send(0, a.data(), a.size()).IsOk());
  ASSERT_TRUE(rig.session->Send(0, b.data(), b.size()).IsOk());
  ASSERT_TRUE(rig.session->SendOn(0, true, d.data(), d.size()).IsOk());
  ASSERT_TRUE(rig.session->Send(12, d.data(), d.size()).IsOk()); // unknown channel: main stream
  ASSERT_TRUE(Eventually([&] { return rig.active->Writes().size() == 4; }));
  auto w = rig.active->Writes();
  EXPECT_EQ(w[0].bytes, a);
  EXPECT_EQ(w[1].bytes, b);
  EXPECT_TRUE(w[2].datagram);
  EXPECT_EQ(w[3].channel, 0);
}

// An application that queues faster than the I/O thread takes entries must not hold the
// sending back: a pass takes what is queued, then sends, and what came meanwhile waits for the
// next pass. Taking again until the queue stayed empty sent nothing until the backlog limit
// stopped the application, and a bulk transfer began hundreds of milliseconds late.
TEST(SessionTest, AQueueThatKeepsFillingDoesNotHoldTheSendingBack) {
  Rig rig(false);
  const std::vector<uint8_t> chunk(100, 7);
  int pushed = 1;
  rig.active->OnStreamWrite([&] { // the I/O thread: the application is always one entry ahead
    if (pushed < 20 && rig.session->Send(0, chunk.data(), chunk.size()).IsOk())
      ++pushed;
  });
  ASSERT_TRUE(rig.session->Start({}).IsOk());
  ASSERT_TRUE(rig.session->Send(0, chunk.data(), chunk.size()).IsOk());
  ASSERT_TRUE(Eventually([&] { return rig.active->Writes().size() == 20; }));
  const auto w = rig.active->Writes();
  for (size_t i = 1; i < w.size(); ++i)
    EXPECT_GT(w[i].flushesBefore, w[i - 1].flushesBefore) << "entry " << i;
  rig.active->OnStreamWrite(nullptr);
}

TEST(SessionTest, SlowPeerMakesTheFlatSendReturnBacklogFull) {
  SessionOptions opt;
  opt.sendQueueLimit = 4096;
  Rig rig(false, opt);
  rig.active->HoldAcks();
  ASSERT_TRUE(rig.session->Start({}).IsOk());
  ct_session* handle = NewSessionHandle(rig.session);
  std::vector<uint8_t> chunk(1000, 1);
  int sent = 0;
  ct_result r = CT_OK;
  for (int i = 0; i < 100 && r == CT_OK; ++i) {
    r = ct_session_send(handle, chunk.data(), chunk.size());
    if (r == CT_OK)
      ++sent;
    std::this_thread::sleep_for(std::chrono::milliseconds(2)); // let the drain move it on
  }
  EXPECT_EQ(r, CT_SEND_BACKLOG_FULL);
  EXPECT_EQ(sent, 4);
  EXPECT_LE(rig.session->HeldForPeer(), 4096u);
  rig.active->AckAll();
  EXPECT_TRUE(Eventually([&] { return ct_session_send(handle, chunk.data(), 1000) == CT_OK; }));
  ct_session_free(handle);
}

// What the race wrote before the session began (the binding proof) and the peer has not
// acknowledged is held for the peer too: the limit counts it from the start, not from the first
// drain, so an app that fills the queue at once cannot pass the limit by it.
TEST(SessionTest, BytesTheRaceLeftUnacknowledgedCountFromTheStart) {
  SessionOptions opt;
  opt.sendQueueLimit = 4096;
  std::promise<void> go;
  std::shared_future<void> started = go.get_future().share();
  opt.startThread = [started](std::function<void()> body) {
    return std::thread([started, body = std::move(body)] {
      started.wait();
      body();
    });
  };
  Rig rig(false, opt);
  rig.active->HoldAcks();
  const std::vector<uint8_t> proof(16, 0x50);
  ASSERT_EQ(rig.active->WriteStream(0, proof.data(), proof.size()), 16);
  ASSERT_TRUE(rig.session->Start({}).IsOk());
  // The I/O thread has not run yet: only the start can have counted the proof.
  std::vector<uint8_t> chunk(4096 - 16, 1);
  EXPECT_TRUE(rig.session->Send(0, chunk.data(), chunk.size()).IsOk());
  uint8_t one = 1;
  EXPECT_EQ(rig.session->Send(0, &one, 1).code, ErrorCode::send_backlog_full);
  go.set_value();
  ASSERT_TRUE(Eventually([&] { return rig.active->Writes().size() == 2; }));
  EXPECT_LE(rig.session->HeldForPeer(), 4096u);
}

TEST(SessionTest, FramesOfAllStreamsArriveInOneCallMainFirst) {
  Rig rig(false);
  rig.session->SetRecvHandler(nullptr);
  ASSERT_TRUE(rig.session->Start(Frame(1)).IsOk()); // leftover of the race comes first
  auto f3 = Frame(3), f2 = Frame(2);
  rig.active->FeedStream(3, f3);
  rig.active->FeedStream(0, f2);
  // Read by the session and, with no handler, held there.
  ASSERT_TRUE(Eventually([&] { return rig.active->Unread(0) == 0 && rig.active->Unread(3) == 0; }));
  rig.rec.Attach(*rig.session);
  auto got = rig.rec.WaitBytes(3 * f2.size());
  std::vector<uint8_t> want = Frame(1);
  want.insert(want.end(), f2.begin(), f2.end());
  want.insert(want.end(), f3.begin(), f3.end());
  EXPECT_EQ(got, want);
  std::lock_guard<std::mutex> l(rig.rec.m);
  EXPECT_EQ(rig.rec.deliveries.size(), 1u);
}

TEST(SessionTest, DatagramsGoToTheirHandlerOnTheIoThread) {
  Rig rig(false);
  std::atomic<int> got{0};
  std::thread::id cbThread;
  rig.session->SetDatagramHandler([&](const uint8_t* b, size_t n) {
    cbThread = std::this_thread::get_id();
    if (n == 2 && b[0] == 7)
      ++got;
  });
  ASSERT_TRUE(rig.session->Start({}).IsOk());
  rig.active->FeedDatagram({7, 7});
  rig.active->FeedDatagram({7, 8});
  ASSERT_TRUE(Eventually([&] { return got.load() == 2; }));
  EXPECT_NE(cbThread, std::this_thread::get_id());
}

// The path goes quiet with one frame unacknowledged on it and two more waiting in the queue: the
// standby takes over, the waiting ones go out on it whole, and the lost one is reported.
TEST(SessionTest, SilentPathFailsOverAndAccountsForEveryFrame) {
  Rig rig(true, {}, PathKind::relay_udp);
  auto preference = std::make_shared<Pref::PathPreference>();
  preference->SetActual(PathKind::relay_udp, "relay_only");
  rig.session->SetPreference(preference);
  Log::SetSink(&CaptureLog);
  rig.active->HoldAcks();
  rig.active->SetPacketsPerFlush(1);
  ASSERT_TRUE(rig.session->Start({}).IsOk());
  ct_session* handle = NewSessionHandle(rig.session);
  auto f1 = Frame(1), f2 = Frame(2), f3 = Frame(3);
  ASSERT_EQ(ct_session_send(handle, f1.data(), f1.size()), CT_OK);
  ASSERT_TRUE(Eventually([&] { return rig.active->Writes().size() == 1; }));
  rig.active->SetClosed(); // the old connection stops taking anything
  ASSERT_EQ(ct_session_send(handle, f2.data(), f2.size()), CT_OK);
  ASSERT_EQ(ct_session_send(handle, f3.data(), f3.size()), CT_OK);
  rig.standby->SetChatty(true); // the standby hears its peer

  rig.clock = 10000 + 5999; // within the grace after start
  ASSERT_TRUE(TwoMorePasses(*rig.active));
  EXPECT_EQ(rig.rec.Count("path_suspect"), 0u);
  rig.clock = 16000;
  std::string detail;
  ASSERT_TRUE(rig.rec.WaitEvent("failover", &detail));
  EXPECT_EQ(detail, "path_silent lost_frames=1");
  ASSERT_TRUE(rig.rec.WaitEvent("path_suspect", &detail));
  EXPECT_EQ(detail, "silence");
  std::vector<uint8_t> want = f2;
  want.insert(want.end(), f3.begin(), f3.end());
  ASSERT_TRUE(Eventually([&] { return rig.standby->StreamWritten(0) == want; }));
  EXPECT_STREQ(ct_session_path_kind(handle), "relay-udp");
  ct_session_stats st;
  ASSERT_EQ(ct_session_get_stats(handle, &st), CT_OK);
  EXPECT_EQ(st.failovers, 1u);
  EXPECT_EQ(st.reserved, 0u);
  ct_session_extra_stats extra{};
  extra.size = sizeof extra;
  ASSERT_EQ(ct_session_get_extra_stats(handle, &extra), CT_OK);
  EXPECT_EQ(extra.lost_frames, 1u); // frames lost with the old path
  // The path in use and why are recorded, with the summary line.
  EXPECT_EQ(preference->Actual(), PathKind::relay_udp);
  const std::string summary = "actual=relay-udp reason=failover_to_standby tr=trace";
  EXPECT_NE(preference->Summary("trace").find(summary), std::string::npos);
  EXPECT_EQ(LogLines(summary), 1u);
  Log::SetSink(nullptr);
  {
    std::lock_guard<std::mutex> l(gLogMutex);
    gLog.clear();
  }
  ct_session_free(handle);
}

TEST(SessionTest, CoordinatedClientFollowsTheHostRequest) {
  SessionOptions opt;
  opt.coordinated = true;
  Rig rig(true, opt, PathKind::relay_udp);
  ASSERT_TRUE(rig.session->Start({}).IsOk());
  std::vector<uint8_t> request(kFailoverRequest, kFailoverRequest + 8);
  rig.standby->FeedStream(0, request);
  std::string detail;
  ASSERT_TRUE(rig.rec.WaitEvent("failover", &detail));
  EXPECT_EQ(detail, "host_request");
  EXPECT_EQ(rig.standby->StreamWritten(0),
            std::vector<uint8_t>(kFailoverNotice, kFailoverNotice + 8));
  // Late copies of the request lead the new main stream; only what follows is delivered.
  auto f = Frame(5);
  std::vector<uint8_t> bytes = request;
  bytes.insert(bytes.end(), request.begin(), request.end());
  bytes.insert(bytes.end(), f.begin(), f.end());
  rig.standby->FeedStream(0, bytes);
  EXPECT_EQ(rig.rec.WaitBytes(f.size()), f);
}

TEST(SessionTest, KeepaliveOnlyAfterQuietAndAtMostEvery166Ms) {
  Rig rig(false);
  // The session takes the peer's datagram as heard before it hands it over, so its arrival here
  // says the session has seen it.
  std::atomic<int> heard{0};
  rig.session->SetDatagramHandler([&](const uint8_t*, size_t) { ++heard; });
  ASSERT_TRUE(rig.session->Start({}).IsOk()); // heard at 10000 (the start counts)
  // Two more passes of the I/O loop: at least one ran wholly at the time the clock shows now.
  auto settle = [&] {
    const int passes = rig.active->Flushes();
    EXPECT_TRUE(Eventually([&] { return rig.active->Flushes() >= passes + 2; }));
  };
  struct Step {
    uint64_t clock;
    int keepalives;
  };
  // 10165: quiet for 165 ms only; 10166: due; 10300: 134 ms after the last; 10333: due again.
  for (const Step& s :
       {Step{10100, 0}, Step{10165, 0}, Step{10166, 1}, Step{10300, 1}, Step{10333, 2}}) {
    rig.clock = s.clock;
    // A pass at this time may come late under load; one that sends must have happened here.
    EXPECT_TRUE(Eventually([&] { return rig.active->Keepalives() >= s.keepalives; }));
    settle();
    EXPECT_EQ(rig.active->Keepalives(), s.keepalives) << s.clock;
  }
  rig.clock = 10450;
  // A pass that read the clock before it moved would take the datagram as heard at 10333.
  settle();
  rig.active->FeedDatagram({1}); // heard at 10450
  ASSERT_TRUE(Eventually([&] { return heard.load() == 1; }));
  rig.clock = 10550; // 217 ms after the last keep-alive, but only 100 ms after the peer
  settle();
  EXPECT_EQ(rig.active->Keepalives(), 2);
}

TEST(SessionTest, PeerMigrationSetsThePathKindAndIdsAreRefreshed) {
  Rig rig(false, {}, PathKind::relay_udp);
  Net::Address relay, direct;
  ASSERT_TRUE(relay.Parse("127.0.0.1", 4000));
  ASSERT_TRUE(direct.Parse("127.0.0.1", 5000));
  rig.active->SetRelayAddress(relay);
  ASSERT_TRUE(rig.session->Start({}).IsOk());
  rig.active->AddPathEvent({ConnectionPathEvent::migrated, direct});
  ASSERT_TRUE(Eventually([&] { return rig.session->ActivePathKind() == PathKind::direct; }));
  rig.active->AddPathEvent({ConnectionPathEvent::migrated, relay});
  ASSERT_TRUE(Eventually([&] { return rig.session->ActivePathKind() == PathKind::relay_udp; }));
  rig.clock = 11000;
  EXPECT_TRUE(Eventually([&] { return rig.active->CidIssues() >= 2; }));
}

TEST(SessionTest, CoordinatedHostAsksAndSwitchesOnTheClientsNotice) {
  SessionOptions opt;
  opt.role = Role::host;
  opt.coordinated = true;
  Rig rig(true, opt, PathKind::relay_udp);
  rig.active->SetPacketsPerFlush(1);
  rig.standby->SetChatty(true);
  ASSERT_TRUE(rig.session->Start({}).IsOk());
  rig.clock = 16000;
  const std::vector<uint8_t> request(kFailoverRequest, kFailoverRequest + 8);
  ASSERT_TRUE(Eventually([&] { return rig.standby->StreamWritten(0) == request; }));
  ASSERT_TRUE(TwoMorePasses(*rig.active));
  EXPECT_EQ(rig.rec.Count("failover"), 0u); // the host keeps its path until the client answers
  EXPECT_EQ(rig.standby->StreamWritten(0), request); // and asks once per silence
  rig.standby->FeedStream(0, std::vector<uint8_t>(kFailoverNotice, kFailoverNotice + 8));
  std::string detail;
  ASSERT_TRUE(rig.rec.WaitEvent("failover", &detail));
  EXPECT_EQ(detail, "client_failover");
}

TEST(SessionTest, MediaLineEveryFiveSecondsOfTheSessionClock) {
  Rig rig(false);
  Log::SetSink(&CaptureLog);
  ASSERT_TRUE(rig.session->Start({}).IsOk());
  // The first pass at 10000 sets the baseline.
  ASSERT_TRUE(Eventually([&] { return rig.active->Flushes() >= 2; }));
  rig.clock = 14999;
  ASSERT_TRUE(TwoMorePasses(*rig.active));
  EXPECT_EQ(MediaLines(), 0u);
  rig.clock = 15000;
  EXPECT_TRUE(Eventually([] { return MediaLines() == 1; }));
  ASSERT_TRUE(TwoMorePasses(*rig.active));
  EXPECT_EQ(MediaLines(), 1u);
  Log::SetSink(nullptr);
}

// Bytes that arrived before the application set its handler wait in the session: setting the
// handler wakes the loop, which hands them over at once instead of on a later timed pass. The
// media line counts the passes a wake began; nothing else wakes this session.
TEST(SessionTest, SettingAHandlerWakesTheLoopForWhatWaits) {
  Rig rig(false);
  Log::SetSink(&CaptureLog);
  {
    std::lock_guard<std::mutex> l(gLogMutex);
    gLog.clear();
  }
  rig.session->SetRecvHandler(nullptr);
  ASSERT_TRUE(rig.session->Start({}).IsOk());
  ASSERT_TRUE(Eventually([&] { return rig.active->Flushes() >= 2; }));
  rig.clock = 15000; // the first line: the counts start again from here
  ASSERT_TRUE(Eventually([] { return MediaLines() == 1; }));
  constexpr uint32_t kRounds = 5;
  for (uint32_t seq = 1; seq <= kRounds; ++seq) {
    rig.session->SetRecvHandler(nullptr);
    rig.active->FeedStream(0, Frame(seq));
    const int passes = rig.active->Flushes();
    ASSERT_TRUE(Eventually([&] { return rig.active->Flushes() >= passes + 2; })); // read, held
    rig.rec.Attach(*rig.session);
    ASSERT_EQ(rig.rec.WaitBytes(seq * Frame(seq).size()).size(), seq * Frame(seq).size());
  }
  rig.clock = 20000;
  ASSERT_TRUE(Eventually([] { return MediaLines() == 2; }));
  std::string line;
  {
    std::lock_guard<std::mutex> l(gLogMutex);
    for (const auto& logged : gLog)
      if (logged.find("media tx=") != std::string::npos)
        line = logged;
  }
  const size_t at = line.find("wakes=");
  ASSERT_NE(at, std::string::npos) << line;
  // At least four of the five wakes over the line's five seconds (the last may be in flight).
  EXPECT_GE(std::stod(line.substr(at + 6)), 0.8 - 1e-9) << line;
  Log::SetSink(nullptr);
}

// A socket nothing arrives on, which notes each wait the session asks of it and sleeps through
// it: the test needs what was asked, not the processor an awake wait would keep busy.
class WaitNotingSocket final : public Net::DatagramSocket {
public:
  struct Wait {
    uint64_t timeoutUs = 0, awakeUs = 0;
  };
  bool IsOpen() const override { return true; }
  bool IsV6() const override { return false; }
  uint16_t LocalPort() const override { return 5000; }
  bool LocalAddress(const Net::Address&, Net::Address& out) const override {
    return out.Parse("127.0.0.1", 5000);
  }
  bool SendTo(const uint8_t*, size_t, const Net::Address&) const override { return true; }
  size_t SendBatchSegmented(const uint8_t*, const uint16_t*, size_t count,
                            const Net::Address&) const override {
    return count;
  }
  ptrdiff_t RecvFrom(uint8_t*, size_t, Net::Address&, int) const override { return 0; }
  int WaitReadable(const Net::WakePipe* wake, int timeoutMs) const override {
    return Net::PollReadable(wake, -1, timeoutMs);
  }
  int WaitReadableAwakeUs(const Net::WakePipe* wake, uint64_t timeoutUs,
                          uint64_t awakeUs) const override {
    {
      std::lock_guard<std::mutex> l(m_);
      last_ = {timeoutUs, awakeUs};
    }
    return Net::PollReadableUs(wake, -1, static_cast<int64_t>(timeoutUs));
  }
  Wait Last() const {
    std::lock_guard<std::mutex> l(m_);
    return last_;
  }

private:
  mutable std::mutex m_;
  mutable Wait last_;
};

// How the loop waits on its connection: asleep through an expiry that holds nothing for it (an
// idle connection's reads a millisecond; staying awake for it would spin the loop for as long as
// the connection is idle), awake through its shortest wait when the expiry is due within that
// (an acknowledgement's delay that ran out while the loop handled a read), and awake for as long
// as the connection awaits a near peer's answer.
TEST(SessionTest, TheLoopStaysAwakeOnlyForWhatIsDueWithinItsShortestWait) {
  constexpr uint64_t kMin = Session::kMinWaitUs;
  const struct {
    uint64_t dueUs, answerUs; // as the connection reads them
    uint64_t waitUs, awakeUs; // the loop's wait
  } cases[] = {
      {1000, 0, 1000, 0},    {0, 0, kMin, kMin},         {kMin - 3, 0, kMin, kMin},
      {kMin, 0, kMin, kMin}, {kMin + 1, 0, kMin + 1, 0}, {400, 250, 400, 250},
  };
  TestClock clock;
  SessionPaths paths;
  auto conn = std::make_unique<FakeSessionConnection>();
  FakeSessionConnection* fake = conn.get();
  paths.quic = std::move(conn);
  auto socket = std::make_unique<WaitNotingSocket>();
  const WaitNotingSocket* waits = socket.get();
  paths.socket = std::move(socket);
  paths.pathKind = PathKind::direct;
  SessionOptions options;
  options.clock = &clock;
  auto session = std::make_shared<Session>(kId, "trace", std::move(paths), std::move(options));
  ASSERT_TRUE(session->Start({}).IsOk());
  for (const auto& c : cases) {
    fake->SetWaits(c.dueUs, c.answerUs);
    // The second of two more passes read the connection as it is now before it waited.
    ASSERT_TRUE(TwoMorePasses(*fake));
    const WaitNotingSocket::Wait w = waits->Last();
    EXPECT_EQ(w.timeoutUs, c.waitUs) << "due in " << c.dueUs << " us";
    EXPECT_EQ(w.awakeUs, c.awakeUs) << "due in " << c.dueUs << " us";
  }
  clock.FollowRealTime();
  session->Close();
}

// A burst queued before the I/O thread starts, from the peer and a stranger mixed: every byte of
// the peer's datagrams reaches the connection once, none of the stranger's, and the media line
// counts the reads that took a whole budget (200 queued: 64, 64, 64, then 8).
TEST(SessionTest, QueuedBurstReachesTheConnectionWholeInBudgetedReads) {
  static_assert(Session::kReadBudget == 64);
  auto open = [] {
    auto socket = std::make_unique<Net::UdpSocket>();
    Net::Address local;
    local.Parse("127.0.0.1", 0);
    EXPECT_TRUE(socket->Open(false).IsOk() && socket->BindTo(local).IsOk());
    return socket;
  };
  auto addressOf = [](const Net::UdpSocket& socket) {
    Net::Address a;
    a.Parse("127.0.0.1", socket.LocalPort());
    return a;
  };
  auto peer = open(), stranger = open(), own = open();
  const Net::Address target = addressOf(*own);
  TestClock clock;
  SessionPaths paths;
  auto conn = std::make_unique<FakeSessionConnection>();
  FakeSessionConnection* fake = conn.get();
  fake->SetPeer(addressOf(*peer));
  paths.quic = std::move(conn);
  const Net::UdpSocket* ownSocket = own.get();
  paths.socket = std::move(own);
  paths.pathKind = PathKind::direct;
  SessionOptions options;
  options.clock = &clock;
  auto session = std::make_shared<Session>(kId, "trace", std::move(paths), std::move(options));
  // The session, which reads its socket only in batches it cuts apart, asks a real socket for
  // coalesced reads whenever the kernel grants them.
  EXPECT_EQ(ownSocket->ReceiveCoalescing(), open()->EnableReceiveCoalescing());

  std::vector<uint8_t> bytes(1000, 0x42);
  uint64_t expected = 0;
  auto send = [&](Net::UdpSocket& from, size_t length) {
    ASSERT_TRUE(from.SendTo(bytes.data(), length, target));
    if (&from == peer.get())
      expected += length;
  };
  for (size_t n = 1; n <= 100; ++n)
    send(*peer, n);
  for (int i = 0; i < 40; ++i)
    send(*stranger, 999);
  for (size_t n = 101; n <= 160; ++n)
    send(*peer, n);

  {
    std::lock_guard<std::mutex> l(gLogMutex);
    gLog.clear();
  }
  Log::SetSink(&CaptureLog);
  ASSERT_TRUE(session->Start({}).IsOk());
  EXPECT_TRUE(Eventually([&] { return fake->PathStats().recvBytes >= expected; }));
  clock = 15000;
  EXPECT_TRUE(Eventually([] { return MediaLines() == 1; }));
  clock.FollowRealTime();
  session->Close();
  Log::SetSink(nullptr);
  EXPECT_EQ(fake->PathStats().recvBytes, expected);
  std::lock_guard<std::mutex> l(gLogMutex);
  for (const auto& line : gLog) {
    if (line.rfind("media tx=", 0) == 0) {
      EXPECT_NE(line.find(" fullReads=3 "), std::string::npos) << line;
    }
  }
  gLog.clear();
}

// A machine that sends noise on the stream all the time: over a minute of the session's clock the
// dropped bytes are told at most once per five seconds, with a summary of the lines held back,
// and each line written says how much went since the one before.
TEST(SessionTest, NoiseOnTheStreamIsLoggedWithinItsLimit) {
  Rig rig(false);
  ASSERT_TRUE(rig.session->Start({}).IsOk());
  {
    std::lock_guard<std::mutex> l(gLogMutex);
    gLog.clear();
  }
  Log::SetSink(&CaptureLog);
  const std::vector<uint8_t> noise(100, 0x11);
  for (int i = 0; i < 600; ++i) {
    rig.active->FeedStream(0, noise);
    ASSERT_TRUE(Eventually([&] { return rig.active->Unread(0) == 0; }));
    rig.clock += 100;
  }
  // Twelve windows: one line each, and a summary in each after the first (summaries included).
  EXPECT_LE(LogLines("stream bytes dropped: "), 26u);
  EXPECT_GE(LogLines("stream bytes dropped: "), 12u);
  EXPECT_LE(LogLines("more like this: stream bytes dropped"), 13u);
  EXPECT_GE(LogLines("more like this: stream bytes dropped"), 5u);
  Log::SetSink(nullptr);
}

// Noise that stops: what its last window held back is told once the window is over, counted as
// the drops it was.
TEST(SessionTest, NoiseThatStopsIsSummarisedAsTheDropsItWas) {
  Rig rig(false);
  ASSERT_TRUE(rig.session->Start({}).IsOk());
  {
    std::lock_guard<std::mutex> l(gLogMutex);
    gLog.clear();
  }
  Log::SetSink(&CaptureLog);
  auto lineStarts = [](const std::string& prefix) {
    std::lock_guard<std::mutex> l(gLogMutex);
    return std::count_if(gLog.begin(), gLog.end(),
                         [&](const std::string& line) { return line.rfind(prefix, 0) == 0; });
  };
  const std::vector<uint8_t> noise(100, 0x11);
  rig.active->FeedStream(0, noise);
  ASSERT_TRUE(Eventually([&] { return lineStarts("stream bytes dropped: ") == 1; }));
  // Each pass decides with the time it read before taking the bytes: all three fall in the window.
  for (int i = 0; i < 3; ++i) {
    rig.clock += 100;
    rig.active->FeedStream(0, noise);
    ASSERT_TRUE(Eventually([&] { return rig.active->Unread(0) == 0; }));
  }
  // The loop passes again while the three drops wait (frames of the application arrive): the
  // summary counts the drops, not the passes, and the next window's line tells their bytes.
  for (uint32_t seq = 1; seq <= 5; ++seq) {
    rig.active->FeedStream(0, Frame(seq));
    ASSERT_TRUE(Eventually([&] { return rig.active->Unread(0) == 0; }));
  }
  rig.clock += 5000;
  EXPECT_TRUE(Eventually([&] { return lineStarts("stream bytes dropped: ") == 2; }));
  Log::SetSink(nullptr);
  EXPECT_EQ(lineStarts("3 more like this: stream bytes dropped"), 1);
  EXPECT_EQ(lineStarts("stream bytes dropped: not a frame or over 16777216 bytes len=300 "), 1);
}

} // namespace
} // namespace SessionTestLocal
} // namespace Quorvane::Transport
