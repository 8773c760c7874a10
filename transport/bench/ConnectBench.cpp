// Connect time over loopback, from the rendezvous dial to a started session, through the flat
// interface against the whole lab: median and p95 of 50 connects, direct and relayed. Then bulk
// goodput on channel 0 through one real session each way, direct and relayed, with what the session
// saw of its path (mean and minimum RTT, bytes it declared lost), the kernel's drops at the
// process's sockets, the relay's CPU and the time the threads waited for a processor.
// The relay runs as a process of its own (the quorvane-lab beside this program), as a real relay
// runs on a machine of its own: as a thread here it competed with both ends for the same
// processors. --relay-cpu N runs it on processor N alone and takes N from this process's own set;
// --relay-thread keeps it in this process, as before, to compare.
// Figures are printed (or, with --benchmark_format=json, emitted as JSON), never asserted.
// --bulk-mib N moves N MiB per bulk row instead of 64: a longer transfer weighs the session's
// first few hundred milliseconds less.
// Run: build/bin/connect_bench [count] [--bulk-only] [--relay-cpu N | --relay-thread]
//      [--bulk-mib N] [--benchmark_format=json]

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <sched.h>
#include <string>
#include <sys/resource.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "lab/netbench/BenchReport.h"
#include "lab/netbench/ProcessFigures.h"
#include "lab/up/LabWorld.h"
#include "transport/api/quorvane_transport.h"
#include "transport/base/Clock.h"
#include "wireformat/Envelope.h"

namespace {

void QuietSink(const char*, const char*) {}

// QV_CONNECT_LOG=1 prints every transport and lab line with milliseconds since the program
// started, to see where a connect's time goes.
const uint64_t gProgramStartMs = Quorvane::Transport::SteadyNowMs();
void TimedSink(const char* tag, const char* message) {
  std::fprintf(
      stderr, "%6llu [%s] %s\n",
      static_cast<unsigned long long>(Quorvane::Transport::SteadyNowMs() - gProgramStartMs), tag,
      message);
}

struct Figures {
  int failures = 0;
  std::vector<uint64_t> ms;
};

// Where the lab's relay runs, for every row.
Quorvane::Lab::LabWorldOptions gRelayOptions;
// What each bulk row moves (--bulk-mib).
uint64_t gBulkBytes = 64u << 20;

Figures Measure(bool noDirect, int32_t preference, int count) {
  Quorvane::Lab::LabWorldOptions options = gRelayOptions;
  options.noDirect = noDirect;
  Quorvane::Lab::LabWorld world(options);
  Figures f;
  if (!world.Start().IsOk()) {
    f.failures = count;
    return f;
  }
  ::setenv("SSL_CERT_FILE", world.CaFile().c_str(), 1);
  const std::string url = world.RendezvousUrl();
  const std::string stun = world.StunEndpoint();
  const std::string token = world.SessionToken();
  for (int i = 0; i < count; ++i) {
    const char* urls[] = {url.c_str()};
    ct_client_config config{};
    config.rendezvous_urls = urls;
    config.rendezvous_url_count = 1;
    config.stun_endpoint = stun.c_str();
    config.path_preference = preference;
    ct_client* client = nullptr;
    if (ct_client_create(&config, &client) != 0) {
      ++f.failures;
      continue;
    }
    ct_session* session = nullptr;
    const uint64_t start = Quorvane::Transport::SteadyNowMs();
    const ct_result r =
        ct_client_connect(client, token.c_str(), world.MachineId().c_str(), &session);
    const uint64_t took = Quorvane::Transport::SteadyNowMs() - start;
    if (r == 0)
      f.ms.push_back(took);
    else
      ++f.failures;
    ct_session_free(session);
    ct_client_free(client);
  }
  return f;
}

Quorvane::Bench::Row Summarize(const char* name, Figures f) {
  Quorvane::Bench::Row row;
  row.name = name;
  row.timeUnit = "ms";
  if (f.ms.empty()) {
    row.error = "no successful connect";
    return row;
  }
  std::sort(f.ms.begin(), f.ms.end());
  const uint64_t median = f.ms[f.ms.size() / 2];
  const uint64_t p95 = f.ms[std::min(f.ms.size() - 1, (f.ms.size() * 95 + 99) / 100 - 1)];
  row.iterations = f.ms.size();
  row.realTime = static_cast<double>(median);
  row.counters = {{"median_ms", static_cast<double>(median)},
                  {"p95_ms", static_cast<double>(p95)},
                  {"min_ms", static_cast<double>(f.ms.front())},
                  {"max_ms", static_cast<double>(f.ms.back())},
                  {"failures", static_cast<double>(f.failures)}};
  return row;
}

double ProcessCpuSeconds() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
         static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

struct Echoed {
  std::mutex mutex;
  uint64_t bytes = 0; // guarded by mutex
  static void On(void* context, const uint8_t*, size_t length) {
    auto* e = static_cast<Echoed*>(context);
    std::lock_guard<std::mutex> lock(e->mutex);
    e->bytes += length;
  }
  uint64_t Bytes() {
    std::lock_guard<std::mutex> lock(mutex);
    return bytes;
  }
};

// 64 MiB (--bulk-mib) of 64 KiB frames on channel 0 through one session, echoed by the lab host.
Quorvane::Bench::Row SessionBulk(const char* name, int32_t preference) {
  Quorvane::Bench::Row row;
  row.name = name;
  row.timeUnit = "ms";
  Quorvane::Lab::LabWorld world(gRelayOptions);
  if (!world.Start().IsOk()) {
    row.error = "lab did not start";
    return row;
  }
  ::setenv("SSL_CERT_FILE", world.CaFile().c_str(), 1);
  const std::string url = world.RendezvousUrl();
  const std::string stun = world.StunEndpoint();
  const char* urls[] = {url.c_str()};
  ct_client_config config{};
  config.rendezvous_urls = urls;
  config.rendezvous_url_count = 1;
  config.stun_endpoint = stun.c_str();
  config.path_preference = preference;
  ct_client* client = nullptr;
  ct_session* session = nullptr;
  Echoed echoed;
  if (ct_client_create(&config, &client) != 0 ||
      ct_client_connect(client, world.SessionToken().c_str(), world.MachineId().c_str(),
                        &session) != 0 ||
      ct_session_on_recv(session, &Echoed::On, &echoed) != 0) {
    row.error = "connect failed";
    ct_session_free(session);
    ct_client_free(client);
    return row;
  }
  constexpr uint32_t kPayload = 65536 - 20;
  const uint64_t total = gBulkBytes;
  std::vector<uint8_t> frame(20 + kPayload, 0xA5);
  Quorvane::WireFormat::WriteEnvelopeHead(frame.data(), {0xA5A5A5A5, kPayload, 0xA5A5A5A5A5A5A5A5});
  uint64_t sent = 0;
  ct_session_stats stats0{};
  ct_session_get_stats(session, &stats0);
  const Quorvane::Lab::RelayServer::Counters relay0 = world.RelayStats();
  const uint64_t drops0 = Quorvane::Bench::ProcessUdpDrops();
  const double waited0 = Quorvane::Bench::RunQueueWaitSeconds();
  const uint64_t start = Quorvane::Transport::SteadyNowMs();
  const double cpu0 = ProcessCpuSeconds();
  const uint64_t giveUp = start + 60000;
  // The session's smoothed RTT, read every few milliseconds: its mean is the queueing the
  // transfer met on its way, beside the path's own minimum.
  double rttSum = 0;
  uint64_t rttSamples = 0, nextSampleMs = start;
  while (echoed.Bytes() < total && Quorvane::Transport::SteadyNowMs() < giveUp) {
    if (const uint64_t now = Quorvane::Transport::SteadyNowMs(); now >= nextSampleMs) {
      ct_session_stats st{};
      if (ct_session_get_stats(session, &st) == 0 && st.rtt_ms > 0) {
        rttSum += st.rtt_ms;
        ++rttSamples;
      }
      nextSampleMs = now + 5;
    }
    if (sent < total) {
      const ct_result r = ct_session_send(session, frame.data(), frame.size());
      if (r == 0) {
        sent += frame.size();
        continue;
      }
      if (r != CT_SEND_BACKLOG_FULL)
        break;
    }
    std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
  const double secs = static_cast<double>(Quorvane::Transport::SteadyNowMs() - start) / 1e3;
  const double cpu = ProcessCpuSeconds() - cpu0;
  const uint64_t got = echoed.Bytes();
  ct_session_stats stats{};
  ct_session_get_stats(session, &stats);
  const Quorvane::Lab::RelayServer::Counters relay = world.RelayStats();
  const uint64_t drops = Quorvane::Bench::ProcessUdpDrops() - drops0;
  const double waited = Quorvane::Bench::RunQueueWaitSeconds() - waited0;
  ct_session_close(session);
  ct_session_free(session);
  ct_client_free(client);
  row.realTime = secs * 1e3;
  row.bytesPerSecond = secs > 0 ? static_cast<double>(got) / secs : 0;
  const double gbit = static_cast<double>(got) * 8 / 1e9;
  // The relay's serving thread, wherever it runs.
  const double relayCpu = static_cast<double>(relay.serveCpuUs - relay0.serveCpuUs) / 1e6;
  row.counters = {{"process_cpu_s_per_gbit", gbit > 0 ? cpu / gbit : 0},
                  {"mib", static_cast<double>(got >> 20)},
                  {"mean_rtt_ms", rttSamples ? rttSum / static_cast<double>(rttSamples) : 0},
                  {"min_rtt_ms", static_cast<double>(stats.min_rtt_ms)},
                  {"lost_kib", static_cast<double>((stats.lost_bytes - stats0.lost_bytes) >> 10)},
                  {"relay_cpu_pct", secs > 0 ? 100.0 * relayCpu / secs : 0},
                  {"relay_dropped", static_cast<double>(relay.dropped - relay0.dropped)},
                  {"udp_drops", static_cast<double>(drops)},
                  // Every thread of this process (the relay's too when it runs here), as a
                  // share of the row's time.
                  {"runq_wait_pct", secs > 0 ? 100.0 * waited / secs : 0}};
  if (got < total)
    row.error = "echo stalled";
  return row;
}

std::string LabToolBesideThisProgram() {
  char self[4096];
  const ssize_t n = ::readlink("/proc/self/exe", self, sizeof self - 1);
  if (n <= 0)
    return "";
  const std::string path(self, static_cast<size_t>(n));
  return path.substr(0, path.rfind('/') + 1) + "quorvane-lab";
}

// The relay's processor is the relay's alone: taken out of this process's set before any thread
// is made, so that every thread of both ends inherits the narrower set.
bool LeaveCpuToRelay(int cpu) {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof set, &set) != 0)
    return false;
  if (!CPU_ISSET(cpu, &set))
    return true;
  CPU_CLR(cpu, &set);
  return CPU_COUNT(&set) > 0 && sched_setaffinity(0, sizeof set, &set) == 0;
}

} // namespace

int main(int argc, char** argv) {
  int count = 50;
  bool bulkOnly = false;
  bool relayThread = false;
  int relayCpu = -1;
  for (int i = 1; i < argc; ++i) {
    if (argv[i][0] != '-')
      count = std::max(1, std::atoi(argv[i]));
    else if (std::strcmp(argv[i], "--bulk-only") == 0)
      bulkOnly = true;
    else if (std::strcmp(argv[i], "--relay-thread") == 0)
      relayThread = true;
    else if (std::strcmp(argv[i], "--relay-cpu") == 0 && i + 1 < argc)
      relayCpu = std::atoi(argv[++i]);
    else if (std::strcmp(argv[i], "--bulk-mib") == 0 && i + 1 < argc)
      gBulkBytes = static_cast<uint64_t>(std::max(1, std::atoi(argv[++i]))) << 20;
  }
  if (!relayThread) {
    gRelayOptions.relayTool = LabToolBesideThisProgram();
    gRelayOptions.relayCpu = relayCpu;
    if (::access(gRelayOptions.relayTool.c_str(), X_OK) != 0) {
      std::fprintf(stderr, "connect_bench: the relay runs from %s, which is not there\n",
                   gRelayOptions.relayTool.c_str());
      return 1;
    }
    if (relayCpu >= 0 && (relayCpu >= CPU_SETSIZE || !LeaveCpuToRelay(relayCpu))) {
      std::fprintf(stderr, "connect_bench: cannot leave processor %d to the relay\n", relayCpu);
      return 1;
    }
  }
  const char* logging = std::getenv("QV_CONNECT_LOG");
  ct_log_set_sink(logging != nullptr && logging[0] == '1' ? TimedSink : QuietSink);
  Quorvane::Bench::Report report("connect_bench", argc, argv);
  if (!bulkOnly) {
    report.Add(Summarize("connect_time_direct", Measure(false, CT_PATH_AUTO, count)));
    report.Add(Summarize("connect_time_relayed_no_direct", Measure(true, CT_PATH_AUTO, count)));
    report.Add(Summarize("connect_time_relay_preference", Measure(false, CT_PATH_RELAY, count)));
  }
  report.Add(SessionBulk("session_bulk_goodput_ch0_direct", CT_PATH_AUTO));
  report.Add(SessionBulk("session_bulk_goodput_ch0_relayed", CT_PATH_RELAY));
  report.Finish();
  return 0;
}
