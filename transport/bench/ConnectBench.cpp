// Connect time over loopback, from the rendezvous dial to a started session, through the flat
// interface against the whole lab: median and p95 of 50 connects, direct and relayed.
// Figures are printed, never asserted. Run: build/bin/connect_bench [count]

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "lab/up/LabWorld.h"
#include "transport/api/quorvane_transport.h"
#include "transport/base/Clock.h"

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

void Print(const char* name, Figures f) {
  if (f.ms.empty()) {
    std::printf("%-28s no successful connect (%d failures)\n", name, f.failures);
    return;
  }
  std::sort(f.ms.begin(), f.ms.end());
  const uint64_t median = f.ms[f.ms.size() / 2];
  const uint64_t p95 = f.ms[std::min(f.ms.size() - 1, (f.ms.size() * 95 + 99) / 100 - 1)];
  std::printf("%-28s n=%zu median=%llums p95=%llums min=%llums max=%llums failures=%d\n", name,
              f.ms.size(), static_cast<unsigned long long>(median),
              static_cast<unsigned long long>(p95), static_cast<unsigned long long>(f.ms.front()),
              static_cast<unsigned long long>(f.ms.back()), f.failures);
}

} // namespace

int main(int argc, char** argv) {
  const int count = argc > 1 ? std::max(1, std::atoi(argv[1])) : 50;
  ct_log_set_sink(QuietSink);
  Print("direct (auto)", Measure(false, CT_PATH_AUTO, count));
  Print("relayed (no direct)", Measure(true, CT_PATH_AUTO, count));
  Print("relayed (relay preference)", Measure(false, CT_PATH_RELAY, count));
  return 0;
}
