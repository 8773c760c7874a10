// Connect time over loopback, from the rendezvous dial to a started session, through the flat
// interface against the whole lab: median and p95 of 50 connects, direct and relayed.
// Figures are printed (or, with --benchmark_format=json, emitted as JSON), never asserted.
// Run: build/bin/connect_bench [count] [--benchmark_format=json]

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "lab/up/LabWorld.h"
#include "transport/api/quorvane_transport.h"
#include "transport/base/Clock.h"
#include "transport/bench/BenchReport.h"

namespace {

void QuietSink(const char*, const char*) {}

struct Figures {
  int failures = 0;
  std::vector<uint64_t> ms;
};

Figures Measure(bool noDirect, int32_t preference, int count) {
  Quorvane::Lab::LabWorldOptions options;
  options.noDirect = noDirect;
  Quorvane::Lab::LabWorld world(options);
  Figures f;
  if (!world.Start().ok()) {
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

} // namespace

int main(int argc, char** argv) {
  int count = 50;
  for (int i = 1; i < argc; ++i) {
    if (argv[i][0] != '-')
      count = std::max(1, std::atoi(argv[i]));
  }
  ct_log_set_sink(QuietSink);
  Quorvane::Bench::Report report("connect_bench", argc, argv);
  report.Add(Summarize("connect_time_direct", Measure(false, CT_PATH_AUTO, count)));
  report.Add(Summarize("connect_time_relayed_no_direct", Measure(true, CT_PATH_AUTO, count)));
  report.Add(Summarize("connect_time_relay_preference", Measure(false, CT_PATH_RELAY, count)));
  report.Finish();
  return 0;
}
