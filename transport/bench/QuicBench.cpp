// Loopback figures for the QUIC driver against the lab host (its own thread): bulk goodput on
// channel 0, 1100-byte datagram rate, and the 64-byte echo round trip. Prints; asserts nothing.

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <vector>

#include "lab/host/LabHost.h"
#include "transport/base/Clock.h"
#include "transport/base/Log.h"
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

struct Client {
  QuicContext context;
  Net::UdpSocket socket;
  std::unique_ptr<QuicConnection> conn;
  std::vector<uint8_t> buf = std::vector<uint8_t>(2048);

  explicit Client(const Lab::LabHost& host) {
    context.Init(QuicSettings{});
    Net::Address any;
    any.Parse("127.0.0.1", 0);
    socket.Open(false);
    socket.BindTo(any);
    QuicConnectionParams p;
    p.context = &context;
    p.socket = &socket;
    p.peer = host.Address();
    auto leaf = host.LeafDer();
    p.verifier = std::make_shared<QuicVerifyHook>([leaf](const PeerCertChain& chain) {
      return chain.front() == leaf ? ErrorCode::ok : ErrorCode::cert_untrusted;
    });
    conn = std::make_unique<QuicConnection>(std::move(p));
  }

  // One pass of an I/O loop: timer, flush, wait briefly, read what arrived.
  void Pass() {
    if (conn->TimeoutMs() == 0)
      conn->OnTimeout();
    (void)conn->Flush(SteadyNowMs());
    int wait = static_cast<int>(std::min<uint64_t>(conn->TimeoutMs(), 1));
    Net::PollReadable(nullptr, socket.Fd(), wait);
    for (int i = 0; i < 256; ++i) {
      Net::Address from;
      ptrdiff_t n = socket.RecvFrom(buf.data(), buf.size(), from, 0);
      if (n <= 0)
        break;
      conn->Receive(buf.data(), static_cast<size_t>(n), from, SteadyNowMs());
    }
  }
};

void Bulk(Client& c) {
  constexpr size_t kTotal = 64u << 20;
  std::vector<uint8_t> block(1 << 20, 0xAB);
  std::vector<uint8_t> in;
  size_t written = 0, echoed = 0;
  double t0 = NowSeconds(), cpu0 = ThreadCpuSeconds();
  while (echoed < kTotal && NowSeconds() - t0 < 60) {
    if (written < kTotal && c.conn->SendStream(0).Buffered() < (4u << 20)) {
      c.conn->SendStream(0).Write(block.data(), block.size(), false);
      written += block.size();
    }
    c.Pass();
    in.clear();
    c.conn->RecvStream(0).Read(in);
    echoed += in.size();
  }
  double secs = NowSeconds() - t0, cpu = ThreadCpuSeconds() - cpu0;
  std::printf("bulk channel 0 echo: %.1f MB/s each way (%zu MiB in %.2f s), client I/O thread CPU "
              "%.0f%%\n",
              echoed / secs / 1e6, echoed >> 20, secs, 100.0 * cpu / secs);
}

void Datagrams(Client& c) {
  constexpr size_t kCount = 20000;
  std::vector<uint8_t> d(1100, 0x3C);
  size_t sent = 0, back = 0;
  double t0 = NowSeconds();
  while (NowSeconds() - t0 < 20 && (sent < kCount || NowSeconds() - t0 < 0.2)) {
    while (sent < kCount && c.conn->SendDatagram(d.data(), d.size()) > 0)
      ++sent;
    c.Pass();
    back += c.conn->ReceiveDatagrams(nullptr);
    if (sent == kCount && back == kCount)
      break;
  }
  double secs = NowSeconds() - t0;
  std::printf("datagrams 1100 B: %.0f sent/s, %zu of %zu echoed (%.1f%% lost)\n", sent / secs, back,
              sent, 100.0 * (sent - back) / sent);
}

void Echo(Client& c) {
  constexpr int kSamples = 2000;
  std::vector<double> rtt;
  uint8_t frame[64];
  std::memset(frame, 0x11, sizeof(frame));
  std::vector<uint8_t> in;
  for (int i = 0; i < kSamples; ++i) {
    double t0 = NowSeconds();
    c.conn->SendStream(0).Write(frame, sizeof(frame), false);
    in.clear();
    while (in.size() < sizeof(frame) && NowSeconds() - t0 < 2) {
      c.Pass();
      c.conn->RecvStream(0).Read(in);
    }
    rtt.push_back((NowSeconds() - t0) * 1e6);
  }
  std::sort(rtt.begin(), rtt.end());
  std::printf("echo 64 B round trip: p50 %.0f us, p99 %.0f us (%d samples)\n", rtt[rtt.size() / 2],
              rtt[rtt.size() * 99 / 100], kSamples);
}

} // namespace

int main() {
  Log::SetSink([](const char*, const char*) {});
  Lab::LabHost host;
  if (!host.Start().ok())
    return 1;
  Client c(host);
  if (!c.conn->Start().ok())
    return 1;
  double t0 = NowSeconds();
  while (!c.conn->IsEstablished() && NowSeconds() - t0 < 5)
    c.Pass();
  if (!c.conn->IsEstablished()) {
    std::fprintf(stderr, "handshake failed\n");
    return 1;
  }
  Echo(c);
  Datagrams(c);
  Bulk(c);
  auto stats = c.conn->PathStats();
  std::printf("path: rtt %u ms, min rtt %u ms, cwnd %llu B, delivery %.1f Mbit/s\n", stats.rttMs,
              stats.minRttMs, static_cast<unsigned long long>(stats.cwndBytes),
              stats.deliveryRateBps / 1e6);
  return 0;
}
