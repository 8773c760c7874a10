// Loopback figures for the QUIC driver against the lab host (its own thread): bulk goodput on
// channel 0, direct (paced and unpaced) and through a lab relay, echoed both ways and one way
// (the shape of ngtcp2's example pair, which scripts/bench runs beside it), the 1100-byte datagram
// rate, the 64-byte echo round trip, and bulk goodput through a 50 Mbit/s bottleneck with a small
// drop-tail queue (the impairment shim), paced against unpaced, with the link's drops and the RTT's
// rise. The bench's own thread drives the client connection, so its CPU time is the client I/O
// thread's. Bulk rows also say how often that loop was woken by its timer rather than by arrivals,
// packets per loop pass and the bytes the client declared lost; the relayed row the kernel's drops
// at the process's sockets and how long the three threads stood waiting for a processor. Prints
// (or, with --benchmark_format=json, emits JSON); asserts nothing.

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>
#include <string>
#include <sys/resource.h>
#include <thread>
#include <vector>

#include "lab/host/BulkSink.h"
#include "lab/host/LabHost.h"
#include "lab/impair/ImpairedLink.h"
#include "lab/netbench/BenchReport.h"
#include "lab/netbench/ProcessFigures.h"
#include "lab/relay/RelayServer.h"
#include "transport/base/Clock.h"
#include "transport/base/Log.h"
#include "transport/ice/QuicAttempt.h"
#include "transport/ice/RelayPath.h"
#include "transport/net/WakePipe.h"

using namespace Quorvane;
using namespace Quorvane::Transport;

namespace {

double ThreadCpuSeconds() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

double NowSeconds() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

Net::Address Loopback(uint16_t port) {
  Net::Address a;
  a.Parse("127.0.0.1", port);
  return a;
}

// A client relay end: the session id and secret the relay and host were given.
struct RelayEnd {
  std::array<uint8_t, Ice::kSessionIdSize> sessionId{0x5e, 0x55, 0x10, 0x4b};
  std::array<uint8_t, Ice::kRelaySecretSize> secret{0x7a, 0x11, 0x3c};
};

struct Client {
  QuicContext context;
  Net::UdpSocket socket;
  std::unique_ptr<Ice::RelayPath> relayPath;
  std::unique_ptr<Ice::RelayPathWrapper> wrapper;
  std::unique_ptr<QuicConnection> conn;
  std::vector<uint8_t> buf = std::vector<uint8_t>(2048);
  Net::CoalescedReceiver reader{2048};
  std::vector<uint8_t> checked; // per datagram of the read in hand

  // Direct to the host (or to `via`, a link in front of it), or through the relay when one is
  // given.
  bool Open(const Lab::LabHost& host, const Lab::RelayServer* relay, const RelayEnd& end,
            bool pacing = true, Net::Address via = {}) {
    QuicSettings settings;
    settings.pacing = pacing;
    if (!context.Init(settings).IsOk() || !socket.Open(false).IsOk() ||
        !socket.BindTo(Loopback(0)).IsOk())
      return false;
    QuicConnectionParams p;
    p.context = &context;
    p.socket = &socket;
    p.peer = via.Empty() ? host.Address() : via;
    if (relay) {
      relayPath = std::make_unique<Ice::RelayPath>(end.sessionId.data(), end.secret.data(), 0,
                                                   "127.0.0.1", relay->Port(), "", "");
      wrapper = std::make_unique<Ice::RelayPathWrapper>(*relayPath);
      // Announce this end so the relay knows where to send the host's packets.
      bool answered = false;
      for (int i = 0; i < 50 && !answered; ++i) {
        std::vector<uint8_t> hello;
        relayPath->SealHello(hello, SteadyNowMs());
        socket.SendTo(hello.data(), hello.size(), relay->ListenAddress());
        Net::Address from;
        answered = socket.RecvFrom(buf.data(), buf.size(), from, 100) > 0;
      }
      if (!answered)
        return false;
      p.peer = relay->ListenAddress();
      p.relay = wrapper.get();
      p.pathKind = static_cast<uint8_t>(PathKind::relay_udp);
    }
    auto leaf = host.LeafDer();
    p.verifier = std::make_shared<QuicVerifyHook>([leaf](const PeerCertChain& chain) {
      return chain.front() == leaf ? ErrorCode::ok : ErrorCode::cert_untrusted;
    });
    conn = std::make_unique<QuicConnection>(std::move(p));
    if (!conn->Start().IsOk())
      return false;
    const double t0 = NowSeconds();
    while (!conn->IsEstablished() && NowSeconds() - t0 < 5)
      Pass();
    return conn->IsEstablished();
  }

  // Loop passes, and those that woke with nothing to read (by the timer): a sender woken mostly by
  // its timer moves what one pump carries per timer step.
  uint64_t passes = 0, timerWakes = 0;

  // One pass of an I/O loop: timer, flush, wait briefly, read what arrived.
  void Pass() {
    if (conn->TimeoutMs() == 0)
      conn->OnTimeout();
    (void)conn->Flush(SteadyNowMs());
    const auto wait = static_cast<int64_t>(std::min<uint64_t>(conn->TimeoutUs(), 1000));
    ++passes;
    // Awake while a message's answer is due, as the session's loop waits.
    const auto awake = static_cast<int64_t>(conn->AwakeUs());
    if (!(Net::PollReadableAwakeUs(nullptr, socket.Fd(), wait, awake) & Net::kSocketReadable))
      ++timerWakes;
    // Batched reads, as the session's loop reads: one syscall for a batch of datagrams, whose
    // relay tags (on a relayed path) are checked together before they go in one by one.
    for (int round = 0; round < 8; ++round) {
      const int n = reader.Receive(socket);
      if (n <= 0)
        break;
      const uint64_t now = SteadyNowMs();
      conn->CheckRelayTags(reader, checked);
      size_t i = 0;
      reader.ForEach([&](const uint8_t* data, size_t length, const Net::Address& from) {
        conn->Receive(data, length, from, now, i < checked.size() && checked[i] != 0);
        ++i;
      });
      if (!reader.Full())
        break;
    }
  }
};

// Where a bulk row's loop started: the row reports its own share of the connection's figures
// (an earlier row may have lost datagrams, passed the loop, paced).
struct LoopStart {
  explicit LoopStart(Client& c)
      : t0(NowSeconds()), cpu0(ThreadCpuSeconds()), passes0(c.passes), timerWakes0(c.timerWakes),
        figures0(c.conn->Figures()), lost0(c.conn->PathStats().lostBytes) {}
  double t0, cpu0;
  uint64_t passes0, timerWakes0;
  QuicConnection::SendFigures figures0;
  uint64_t lost0;
};

// The row's rate of `bytes` and the loop's counters since `start`. io_cpu is the bench thread's:
// it sends, and takes the echo or the totals.
Bench::Row BulkRow(const char* name, Client& c, const LoopStart& start, uint64_t bytes) {
  const double secs = NowSeconds() - start.t0, cpu = ThreadCpuSeconds() - start.cpu0;
  Bench::Row row;
  row.name = name;
  row.timeUnit = "ms";
  row.realTime = secs * 1e3;
  row.bytesPerSecond = static_cast<double>(bytes) / secs;
  const double gbit = static_cast<double>(bytes) * 8 / 1e9;
  row.counters = {{"io_cpu_pct", 100.0 * cpu / secs},
                  {"io_cpu_s_per_gbit", gbit > 0 ? cpu / gbit : 0},
                  {"mib", static_cast<double>(bytes >> 20)}};
  const double passes = static_cast<double>(c.passes - start.passes0);
  const QuicConnection::SendFigures figures = c.conn->Figures();
  if (passes > 0) {
    row.counters.emplace_back(
        "timer_wakes_pct", 100.0 * static_cast<double>(c.timerWakes - start.timerWakes0) / passes);
    row.counters.emplace_back(
        "pkts_per_pass", static_cast<double>(figures.packets - start.figures0.packets) / passes);
  }
  // Paced rows: pumps that stopped at their quantum per pass, and the share of the row's time a
  // late pump could not make up.
  if (passes > 0 && figures.quantumStops > start.figures0.quantumStops) {
    row.counters.emplace_back(
        "quantum_stops_pct",
        100.0 * static_cast<double>(figures.quantumStops - start.figures0.quantumStops) / passes);
    row.counters.emplace_back(
        "pacing_forfeit_pct",
        100.0 * static_cast<double>(figures.pacingForfeitNs - start.figures0.pacingForfeitNs) /
            (secs * 1e9));
  }
  row.counters.emplace_back(
      "lost_kib", static_cast<double>((c.conn->PathStats().lostBytes - start.lost0) >> 10));
  return row;
}

// Echoed both ways: the client sends kTotal on channel 0 and the host sends it back.
Bench::Row Bulk(Client& c, const char* name, size_t kTotal = 64u << 20,
                double* meanRttMs = nullptr) {
  std::vector<uint8_t> block(1 << 20, 0xAB);
  std::vector<uint8_t> in;
  size_t written = 0, echoed = 0;
  double rttSum = 0;
  uint64_t rttSamples = 0;
  const LoopStart start(c);
  while (echoed < kTotal && NowSeconds() - start.t0 < 60) {
    if (written < kTotal && c.conn->SendStream(0).Buffered() < (4u << 20)) {
      c.conn->SendStream(0).Write(block.data(), block.size(), false);
      written += block.size();
    }
    c.Pass();
    in.clear();
    c.conn->RecvStream(0).Read(in);
    echoed += in.size();
    if (meanRttMs != nullptr) {
      rttSum += static_cast<double>(c.conn->PathStats().rttUs) / 1e3;
      ++rttSamples;
    }
  }
  if (meanRttMs != nullptr)
    *meanRttMs = rttSamples ? rttSum / static_cast<double>(rttSamples) : 0;
  Bench::Row row = BulkRow(name, c, start, echoed);
  if (echoed < kTotal)
    row.error = "echo stalled";
  return row;
}

// One way, as ngtcp2's example pair moves its file: the client sends 64 MiB on channel 0 to a
// host that drops the bytes and answers its running total, until the total covers them all.
// The same loop and counters as the echoed rows; only the return direction is nearly empty.
Bench::Row OneWay(Client& c, const char* name) {
  constexpr size_t kTotal = 64u << 20;
  std::vector<uint8_t> block(1 << 20, 0xAB);
  std::vector<uint8_t> answers;
  size_t written = 0;
  uint64_t taken = 0;
  const LoopStart start(c);
  while (taken < kTotal && NowSeconds() - start.t0 < 60) {
    if (written < kTotal && c.conn->SendStream(0).Buffered() < (4u << 20)) {
      c.conn->SendStream(0).Write(block.data(), block.size(), false);
      written += block.size();
    }
    c.Pass();
    c.conn->RecvStream(0).Read(answers);
    (void)Lab::BulkSink::TakeLastTotal(answers, taken);
  }
  Bench::Row row = BulkRow(name, c, start, taken);
  if (taken < kTotal)
    row.error = "transfer stalled";
  return row;
}

// echoed_pct below 100 is loss; host_echoes_refused says how much of it the host's full datagram
// send queue accounts for, the rest was lost on the way.
Bench::Row Datagrams(Client& c, const Lab::LabHost& host) {
  const uint64_t refused0 = host.EchoesRefused();
  constexpr size_t kCount = 20000;
  std::vector<uint8_t> d(1100, 0x3C);
  size_t sent = 0, back = 0;
  const double t0 = NowSeconds();
  while (NowSeconds() - t0 < 20 && (sent < kCount || NowSeconds() - t0 < 0.2)) {
    while (sent < kCount && c.conn->SendDatagram(d.data(), d.size()) > 0)
      ++sent;
    c.Pass();
    back += c.conn->ReceiveDatagrams(nullptr);
    if (sent == kCount && back == kCount)
      break;
  }
  const double secs = NowSeconds() - t0;
  Bench::Row row;
  row.name = "quic_datagram_rate_1100B";
  row.timeUnit = "us";
  row.iterations = sent;
  row.realTime = sent ? secs * 1e6 / static_cast<double>(sent) : 0;
  row.itemsPerSecond = static_cast<double>(sent) / secs;
  row.counters = {{"echoed_pct", sent ? 100.0 * static_cast<double>(back) / sent : 0},
                  {"host_echoes_refused", static_cast<double>(host.EchoesRefused() - refused0)}};
  return row;
}

Bench::Row Echo(Client& c) {
  constexpr int kSamples = 2000;
  std::vector<double> rtt;
  uint8_t frame[64];
  std::memset(frame, 0x11, sizeof(frame));
  std::vector<uint8_t> in;
  rusage ru0{};
  getrusage(RUSAGE_SELF, &ru0);
  for (int i = 0; i < kSamples; ++i) {
    const double t0 = NowSeconds();
    c.conn->SendStream(0).Write(frame, sizeof(frame), false);
    in.clear();
    while (in.size() < sizeof(frame) && NowSeconds() - t0 < 2) {
      c.Pass();
      c.conn->RecvStream(0).Read(in);
    }
    rtt.push_back((NowSeconds() - t0) * 1e6);
  }
  std::sort(rtt.begin(), rtt.end());
  Bench::Row row;
  row.name = "quic_echo_64B";
  row.timeUnit = "us";
  row.iterations = kSamples;
  row.realTime = rtt[rtt.size() / 2];
  row.counters = {{"p50_us", rtt[rtt.size() / 2]}, {"p99_us", rtt[rtt.size() * 99 / 100]}};
  // How often the client and host threads slept per round trip: on a virtual machine whose idle
  // processors halt, each sleep costs a wake-up as long as the round trip itself.
  rusage ru1{};
  getrusage(RUSAGE_SELF, &ru1);
  row.counters.emplace_back("sleeps_per_echo",
                            static_cast<double>(ru1.ru_nvcsw - ru0.ru_nvcsw) / kSamples);
  return row;
}

// Bulk through a 50 Mbit/s bottleneck with a 32-packet drop-tail queue and 10 ms each way, in
// both directions (the host echoes). loss_pct counts the link's queue drops of both directions;
// rtt_inflation is the mean smoothed RTT during the transfer over the smallest seen.
Bench::Row Bottleneck(const Lab::LabHost& host, const RelayEnd& end, bool pacing) {
  const char* name =
      pacing ? "quic_bottleneck_50mbit_goodput_paced" : "quic_bottleneck_50mbit_goodput_unpaced";
  Bench::Row row;
  row.name = name;
  Lab::LinkProfile profile;
  profile.delayMs = 10;
  profile.rateMbps = 50;
  profile.queuePackets = 32;
  Lab::ImpairedLink link;
  if (!link.Start(host.Address(), profile).IsOk()) {
    row.error = "impaired link did not start";
    return row;
  }
  Client c;
  if (!c.Open(host, nullptr, end, pacing, link.ListenAddress())) {
    row.error = "handshake through the bottleneck failed";
    return row;
  }
  double meanRtt = 0;
  row = Bulk(c, name, 16u << 20, &meanRtt);
  const QuicPathStats ps = c.conn->PathStats();
  auto dropPct = [&link](Lab::LinkDirection d) {
    const Lab::ImpairedLink::Counters k = link.Stats(d);
    return k.received ? 100.0 * static_cast<double>(k.queueDrops) / static_cast<double>(k.received)
                      : 0.0;
  };
  // The client's own sending meets the bottleneck towards the host; the host's echo the other way.
  row.counters.push_back({"loss_pct_to_host", dropPct(Lab::LinkDirection::toTarget)});
  row.counters.push_back({"loss_pct_to_client", dropPct(Lab::LinkDirection::toSource)});
  const QuicConnection::SendFigures f = c.conn->Figures();
  row.counters.push_back(
      {"pkts_per_send",
       f.batches ? static_cast<double>(f.packets) / static_cast<double>(f.batches) : 0});
  const double minRtt = static_cast<double>(ps.minRttUs) / 1e3;
  row.counters.push_back({"min_rtt_ms", minRtt});
  row.counters.push_back({"rtt_inflation", minRtt > 0 ? meanRtt / minRtt : 0});
  return row;
}

// Bulk through the relay, with the relay thread's own share: its CPU per Gbit of goodput, what it
// refused, the kernel's drops at the process's sockets, the mean RTT over the path's minimum, and
// the time the client, host and relay threads stood waiting for a processor.
// One relayed client per run: the relay's replay window for this end already holds its sequence.
Bench::Row Relayed(const Lab::LabHost& host, Lab::RelayServer& relay, const RelayEnd& end) {
  const char* name = "quic_bulk_goodput_ch0_relayed";
  Client c;
  Bench::Row row;
  if (!c.Open(host, &relay, end)) {
    row.name = name;
    row.error = "relayed handshake failed";
    return row;
  }
  const uint64_t drops0 = Bench::ProcessUdpDrops();
  const double waited0 = Bench::RunQueueWaitSeconds();
  const Lab::RelayServer::Counters before = relay.Stats();
  double meanRtt = 0;
  row = Bulk(c, name, 64u << 20, &meanRtt);
  const Lab::RelayServer::Counters after = relay.Stats();
  const double waited = Bench::RunQueueWaitSeconds() - waited0;
  const uint64_t drops = Bench::ProcessUdpDrops() - drops0;
  const double secs = row.realTime / 1e3;
  const double gbit = row.bytesPerSecond * secs * 8 / 1e9;
  const double relayCpu = static_cast<double>(after.serveCpuUs - before.serveCpuUs) / 1e6;
  row.counters.emplace_back("relay_cpu_pct", secs > 0 ? 100.0 * relayCpu / secs : 0);
  row.counters.emplace_back("relay_cpu_s_per_gbit", gbit > 0 ? relayCpu / gbit : 0);
  row.counters.emplace_back("relay_dropped", static_cast<double>(after.dropped - before.dropped));
  row.counters.emplace_back("udp_drops", static_cast<double>(drops));
  row.counters.emplace_back("mean_rtt_ms", meanRtt);
  row.counters.emplace_back("min_rtt_ms", static_cast<double>(c.conn->PathStats().minRttUs) / 1e3);
  // Above 100 means that, on average, more than one of the threads stood waiting.
  row.counters.emplace_back("runq_wait_pct", secs > 0 ? 100.0 * waited / secs : 0);
  return row;
}

} // namespace

int main(int argc, char** argv) {
  Log::SetSink([](const char*, const char*) {});
  // This thread is the client's I/O loop and waits for paced sends as the session's loop does,
  // so it keeps the session's exact timer slack: at the kernel's default each paced wait ran
  // tens of microseconds late, a cost the session does not pay.
  Net::KeepTimedWaitsExact();
  Bench::Report report("quic_bench", argc, argv);
  RelayEnd end;
  Lab::RelayServer relay;
  if (!relay.Start("127.0.0.1").IsOk())
    return 1;
  relay.AddSession(end.sessionId.data(), end.secret.data());
  Lab::LabHostConfig config;
  auto hostRelay = std::make_shared<Lab::LabHostRelay>();
  hostRelay->address = relay.ListenAddress();
  hostRelay->sessionId = end.sessionId;
  hostRelay->secret = end.secret;
  config.relay = hostRelay;
  Lab::LabHost host(std::move(config));
  if (!host.Start().IsOk())
    return 1;

  {
    Client c;
    if (!c.Open(host, nullptr, end)) {
      std::fprintf(stderr, "direct handshake failed\n");
      return 1;
    }
    report.Add(Echo(c));
    report.Add(Datagrams(c, host));
    report.Add(Bulk(c, "quic_bulk_goodput_ch0_direct"));
  }
  {
    Client c;
    Bench::Row row;
    if (c.Open(host, nullptr, end, false)) {
      row = Bulk(c, "quic_bulk_goodput_ch0_direct_unpaced");
    } else {
      row.name = "quic_bulk_goodput_ch0_direct_unpaced";
      row.error = "direct handshake failed";
    }
    report.Add(row);
  }
  {
    Lab::LabHostConfig sinkConfig;
    sinkConfig.makeService = [] { return std::make_unique<Lab::BulkSink>(); };
    Lab::LabHost sink(std::move(sinkConfig));
    for (const bool pacing : {true, false}) {
      const char* name = pacing ? "quic_bulk_oneway_goodput_ch0_direct"
                                : "quic_bulk_oneway_goodput_ch0_direct_unpaced";
      Client c;
      Bench::Row row;
      if (sink.Start().IsOk() && c.Open(sink, nullptr, end, pacing)) {
        row = OneWay(c, name);
      } else {
        row.name = name;
        row.error = "direct handshake failed";
      }
      report.Add(row);
    }
  }
  report.Add(Bottleneck(host, end, true));
  report.Add(Bottleneck(host, end, false));
  const double t0 = NowSeconds();
  while (!host.RelayJoined() && NowSeconds() - t0 < 5)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  report.Add(Relayed(host, relay, end));
  report.Finish();
  return 0;
}
