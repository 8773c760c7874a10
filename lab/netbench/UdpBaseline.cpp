// What the machine can move over loopback UDP with batched system calls (sendmmsg/recvmmsg,
// 1200-byte datagrams), so that the transport's goodput can be read as a fraction of it; and the
// same stream through an impaired link with no impairment, which is that link's own overhead.
//
// Prints a table, or with --benchmark_format=json the JSON layout of Google Benchmark so that one
// reader handles every benchmark program.

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "lab/impair/ImpairedLink.h"
#include "transport/net/Address.h"
#include "transport/net/UdpSocket.h"
#include "transport/net/WakePipe.h"

namespace {

using Quorvane::Lab::ImpairedLink;
using Quorvane::Lab::LinkProfile;
using Quorvane::Transport::Net::Address;
using Quorvane::Transport::Net::PollReadable;
using Quorvane::Transport::Net::RecvSlot;
using Quorvane::Transport::Net::UdpSocket;
using Quorvane::Transport::Net::WakePipe;

// Datagrams per system call in both directions; the receive slots and the send buffer are sized by
// it.
constexpr int kBatch = 64;

// The monotonic clock is not set back or forward with the time of day, so a difference of two
// readings is a true duration.
double NowSeconds() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<double>(ts.tv_sec) + ts.tv_nsec / 1e9;
}

// Processor time of the whole process, summed over its threads. Sender and receiver are both in
// it, so it can exceed the wall time of the window.
double CpuSeconds() {
  timespec ts{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + ts.tv_nsec / 1e9;
}

struct Result {
  std::string name;
  double seconds = 0;
  uint64_t packets = 0;
  uint64_t sent = 0;
  double cpuSeconds = 0;
  size_t size = 0;
  // Payload bytes only, without UDP or IP headers: 1,000,000 packets of 1200 bytes in 2 s give
  // 600,000,000 bytes per second.
  double BytesPerSecond() const { return seconds > 0 ? packets * size / seconds : 0; }
  double PacketsPerSecond() const { return seconds > 0 ? packets / seconds : 0; }
  // Approximate: the window's first arrivals may have been sent just before it opened.
  double LossPercent() const {
    // With 1000 sent and 950 received this gives 5. When arrivals equal or exceed sends the answer
    // is 0, which also keeps a zero count out of the division.
    return sent > packets ? 100.0 * (1.0 - double(packets) / double(sent)) : 0;
  }
};

// One sender blasting batches at `to`, one receiver draining `receiver`; counts what arrives
// during the measured window after a short warm-up.
bool Measure(const char* host, bool throughLink, size_t size, double seconds, Result& result) {
  UdpSocket receiver;
  UdpSocket sender;
  Address local;
  local.Parse(host, 0);
  // Both sockets bind to port 0, so the kernel picks free ports; the receiver's can be asked for
  // only after this.
  if (!receiver.OpenBound(local).IsOk() || !sender.OpenBound(local).IsOk())
    return false;
  Address to;
  to.Parse(host, receiver.LocalPort());
  ImpairedLink link;
  if (throughLink) {
    if (!link.Start(to, LinkProfile{}).IsOk())
      return false;
    // The sender now aims at the link, which passes the datagrams on to the receiver.
    to = link.ListenAddress();
  }

  // Relaxed order is enough for the flag and the counters inside the loops, as no other data is
  // handed over through them.
  std::atomic<bool> stop{false};
  std::atomic<uint64_t> received{0};
  std::atomic<uint64_t> sent{0};
  WakePipe wake;
  std::thread receiving([&] {
    // One slab cut into slots of 2048 bytes, above the 1472 that main allows, so no datagram is
    // truncated.
    std::vector<uint8_t> slab(kBatch * 2048);
    RecvSlot slots[kBatch];
    for (int i = 0; i < kBatch; ++i) {
      slots[i].data = slab.data() + i * 2048;
      slots[i].capacity = 2048;
    }
    while (!stop.load(std::memory_order_relaxed)) {
      // The 100 ms limit lets the loop look at the stop flag even when nothing arrives.
      if (!(PollReadable(&wake, receiver.Fd(), 100) & Quorvane::Transport::Net::kSocketReadable))
        continue;
      int n;
      // Empties the socket before polling again, so one poll can serve many batches.
      while ((n = receiver.RecvBatch(slots, kBatch)) > 0)
        received.fetch_add(static_cast<uint64_t>(n), std::memory_order_relaxed);
    }
  });
  std::thread sending([&] {
    // The payloads lie back to back, with their lengths in a parallel array. Their content is
    // never examined, so the same buffer is sent again and again.
    std::vector<uint8_t> data(kBatch * size, 0xA5);
    std::vector<uint16_t> sizes(kBatch, static_cast<uint16_t>(size));
    while (!stop.load(std::memory_order_relaxed)) {
      size_t n = sender.SendBatch(data.data(), sizes.data(), kBatch, to);
      // Adds what SendBatch reports as sent, not the batch size, so datagrams that were not taken
      // do not count as loss.
      sent.fetch_add(n, std::memory_order_relaxed);
    }
  });

  // The warm-up is left out by subtracting readings, not by resetting counters the threads are
  // still adding to.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  uint64_t startCount = received.load();
  uint64_t startSent = sent.load();
  double start = NowSeconds();
  double startCpu = CpuSeconds();
  std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
  // Read in the same order as at the start, so the small delay between counters and clock is about
  // equal at both ends.
  uint64_t endCount = received.load();
  uint64_t endSent = sent.load();
  double end = NowSeconds();
  double endCpu = CpuSeconds();
  stop.store(true);
  // Cuts short a poll in progress, so the receiver need not wait out its 100 ms.
  wake.Wake();
  // Both threads use the sockets, counters and wake pipe by reference, so they must be joined
  // before this function returns.
  sending.join();
  receiving.join();
  link.Stop();

  result.seconds = end - start;
  result.packets = endCount - startCount;
  result.sent = endSent - startSent;
  result.cpuSeconds = endCpu - startCpu;
  result.size = size;
  return true;
}

void PrintJson(const std::vector<Result>& results) {
  std::printf("{\n  \"context\": {\"executable\": \"udp_baseline\"},\n  \"benchmarks\": [\n");
  for (size_t i = 0; i < results.size(); ++i) {
    const Result& r = results[i];
    // Times are per datagram, with datagrams as iterations: 2 s and 1,000,000 packets give 2000
    // ns. A window without arrivals gives 0 instead of a division by zero.
    double nsPerPacket = r.packets > 0 ? r.seconds * 1e9 / r.packets : 0;
    double cpuNsPerPacket = r.packets > 0 ? r.cpuSeconds * 1e9 / r.packets : 0;
    std::printf("    {\"name\": \"%s\", \"run_type\": \"iteration\", \"iterations\": %llu, "
                "\"real_time\": %.3f, \"cpu_time\": %.3f, \"time_unit\": \"ns\", "
                "\"bytes_per_second\": %.1f, \"items_per_second\": %.1f, \"loss_pct\": %.2f}%s\n",
                r.name.c_str(), static_cast<unsigned long long>(r.packets), nsPerPacket,
                cpuNsPerPacket, r.BytesPerSecond(), r.PacketsPerSecond(), r.LossPercent(),
                i + 1 < results.size() ? "," : "");
  }
  std::printf("  ]\n}\n");
}

void PrintTable(const std::vector<Result>& results) {
  std::printf("%-36s %12s %14s %10s %14s\n", "benchmark", "MB/s", "packets/s", "loss %",
              "cpu ns/packet");
  for (const Result& r : results) {
    std::printf("%-36s %12.1f %14.0f %10.2f %14.0f\n", r.name.c_str(), r.BytesPerSecond() / 1e6,
                r.PacketsPerSecond(), r.LossPercent(),
                r.packets > 0 ? r.cpuSeconds * 1e9 / r.packets : 0.0);
  }
}

} // namespace

int main(int argc, char** argv) {
  double seconds = 2.0;
  size_t size = 1200;
  bool json = false;
  for (int i = 1; i < argc; ++i) {
    std::string_view arg = argv[i];
    // An option given last, without its value, fails this test and ends at the usage message.
    if (arg == "--seconds" && i + 1 < argc) {
      seconds = std::strtod(argv[++i], nullptr);
    } else if (arg == "--size" && i + 1 < argc) {
      size = static_cast<size_t>(std::strtoul(argv[++i], nullptr, 10));
    } else if (arg == "--benchmark_format=json") {
      json = true;
    } else if (arg.rfind("--benchmark_", 0) == 0) {
      // Other Google Benchmark flags a runner passes to every program mean nothing here.
    } else {
      std::fprintf(stderr,
                   "usage: udp_baseline [--seconds S] [--size BYTES] [--benchmark_format=json]\n");
      return 2;
    }
  }
  // Written as a negated range so that a NaN from strtod is refused too. 1472 is the largest UDP
  // payload in a 1500-byte IPv4 packet: 1500 - 20 - 8.
  if (!(seconds > 0 && seconds <= 600) || size < 1 || size > 1472) {
    std::fprintf(stderr, "udp_baseline: seconds in (0, 600], size in [1, 1472]\n");
    return 2;
  }

  struct Case {
    const char* name;
    const char* host;
    bool throughLink;
  };
  const Case cases[] = {
      {"udp_baseline/loopback_v4", "127.0.0.1", false},
      {"udp_baseline/loopback_v6", "::1", false},
      {"udp_baseline/impaired_link_v4", "127.0.0.1", true},
  };
  std::vector<Result> results;
  for (const Case& c : cases) {
    Result r;
    // The size is part of the name, as in udp_baseline/loopback_v4/1200, so runs with different
    // sizes stay apart.
    r.name = c.name + std::string("/") + std::to_string(size);
    // A case that cannot be set up ends the run with 1, and results already measured are not
    // printed.
    if (!Measure(c.host, c.throughLink, size, seconds, r)) {
      std::fprintf(stderr, "udp_baseline: cannot set up %s\n", c.name);
      return 1;
    }
    results.push_back(r);
  }
  if (json)
    PrintJson(results);
  else
    PrintTable(results);
  return 0;
}
