// The program's network health in a lab run: the lab config names where the probes go, and the
// probes made as the program makes them reach the lab's STUN server and rendezvous service on
// loopback, so a healthy lab network reads healthy.

#include "app/entry/ProgramHealth.h"
#include "lab/up/LabWorld.h"
#include "platform/http/HttpClient.h"
#include "platform/http/testing/PatientHttpClient.h"

#include <gtest/gtest.h>

namespace Quorvane::Entry {
namespace {

TEST(LabProbeTargets, FromTheLabConfig) {
  struct Case {
    const char* name;
    const char* text;
    std::optional<Support::ProbeTargets> want;
    const char* error;
  } cases[] = {
      {"both addresses",
       R"({"stunEndpoint":"127.0.0.1:3479","rendezvousUrls":["wss://127.0.0.1:40001/ws","x"]})",
       Support::ProbeTargets{"127.0.0.1", 3479, "127.0.0.1:40001"}, ""},
      {"an IPv6 STUN server", R"({"stunEndpoint":"[::1]:5000","rendezvousUrls":["wss://h.test/"]})",
       Support::ProbeTargets{"::1", 5000, "h.test"}, ""},
      {"no STUN server", R"({"rendezvousUrls":["wss://h.test/"]})", std::nullopt,
       "the lab config has no stunEndpoint"},
      {"a STUN address without a port",
       R"({"stunEndpoint":"127.0.0.1","rendezvousUrls":["wss://h.test/"]})", std::nullopt,
       "the lab config's stunEndpoint is not host:port"},
      {"port out of range", R"({"stunEndpoint":"h:70000","rendezvousUrls":["wss://h.test/"]})",
       std::nullopt, "the lab config's stunEndpoint is not host:port"},
      {"no rendezvous", R"({"stunEndpoint":"h:1","rendezvousUrls":[]})", std::nullopt,
       "the lab config has no rendezvousUrls list"},
      {"a rendezvous address without a host", R"({"stunEndpoint":"h:1","rendezvousUrls":["x"]})",
       std::nullopt, "the lab config's first rendezvous address has no host"},
      {"not JSON", "{", std::nullopt, "the lab config is not a JSON object"},
  };
  for (const auto& c : cases) {
    std::string error;
    auto got = LabProbeTargets(c.text, &error);
    ASSERT_EQ(got.has_value(), c.want.has_value()) << c.name;
    if (got) {
      EXPECT_EQ(got->stunHost, c.want->stunHost) << c.name;
      EXPECT_EQ(got->stunPort, c.want->stunPort) << c.name;
      EXPECT_EQ(got->rendezvousHost, c.want->rendezvousHost) << c.name;
    }
    EXPECT_EQ(error, c.error) << c.name;
  }
}

TEST(ProgramHealthLab, TheProbesReachTheLabsServices) {
  Lab::LabWorld world;
  ASSERT_TRUE(world.Start().IsOk());
  std::string error;
  auto targets = LabProbeTargets(world.ConfigJson(), &error);
  ASSERT_TRUE(targets) << error;
  Platform::SoupHttpClient http(Platform::SoupHttpClient::Options{world.CaFile().string()});
  // The health page's answer is checked here, not its time limit: a loaded machine may take
  // longer than that over the first TLS handshake.
  Platform::PatientHttpClient patient(http);
  auto probes = Support::NetworkHealthProbes(patient, *targets);
  EXPECT_TRUE(probes.stun()) << "the lab's STUN server answers";
  EXPECT_TRUE(probes.health("https://" + targets->rendezvousHost + "/health"));
  EXPECT_EQ(world.Rendezvous().HealthChecks(), 1u);
  EXPECT_TRUE(world.Rendezvous().Upgrades().empty()) << "a health check is no upgrade";
  for (const auto& what : world.Rendezvous().ProtocolErrors())
    ADD_FAILURE() << "the lab's rendezvous recorded a protocol error: " << what;
}

} // namespace
} // namespace Quorvane::Entry
