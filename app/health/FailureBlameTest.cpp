#include "app/health/FailureBlame.h"

#include <gtest/gtest.h>

namespace Quorvane::Health {
namespace {

using S = HealthSource;
using O = NetworkHealthTracker::Outcome;
using P = BlamedParty;

struct Report {
  double at;
  S source;
  O outcome;
};

// The evidence as the program gathers it: reports in the order they came, judged after each moment
// (a probe pass's two results come at one moment, and are judged together).
NetworkHealthTracker Evidence(bool linkUp, const std::vector<Report>& reports) {
  NetworkHealthTracker t;
  for (size_t i = 0; i < reports.size(); ++i) {
    t.Note(reports[i].source, reports[i].outcome, reports[i].at);
    if (i + 1 == reports.size() || reports[i + 1].at != reports[i].at)
      t.Refresh(reports[i].at);
  }
  t.linkUp = linkUp;
  return t;
}

// The attempt runs from 100 to 130; the probes of a working network answer every 3 s.
TEST(FailureBlame, EachFailureIsPutOnThePartyTheEvidencePointsTo) {
  const std::vector<Report> probesAnswer = {{101, S::udp, O::answered},
                                            {101, S::rendezvous, O::answered},
                                            {125, S::udp, O::answered},
                                            {125, S::rendezvous, O::answered}};
  auto with = [&](std::vector<Report> more) {
    std::vector<Report> all = probesAnswer;
    all.insert(all.end(), more.begin(), more.end());
    std::stable_sort(all.begin(), all.end(),
                     [](const Report& a, const Report& b) { return a.at < b.at; });
    return all;
  };
  struct Case {
    const char* name;
    bool linkUp;
    std::vector<Report> reports;
    const char* code;
    P party;
    const char* shown;
  } cases[] = {
      // The service paused: its API holds every request until the client gives up, while the
      // rendezvous and the STUN server answer. A probe that failed once beside an answer of the
      // same pass is no sign that nothing gets through.
      {"paused service, API timed out", true, with({{120, S::api, O::failed}}), "network",
       P::service, "service_unavailable"},
      {"paused service, a STUN probe lost beside a health answer", true,
       with(
           {{113, S::udp, O::failed}, {113, S::rendezvous, O::answered}, {120, S::api, O::failed}}),
       "network", P::service, "service_unavailable"},
      {"paused service, its health page and API both silent", true,
       with({{110, S::rendezvous, O::failed}, {120, S::api, O::failed}}), "network", P::service,
       "service_unavailable"},
      // The services gone: every host of theirs refuses, which only a working network can tell.
      {"services gone, everything refused",
       true,
       {{121, S::udp, O::refused}, {121, S::rendezvous, O::refused}, {122, S::api, O::refused}},
       "network",
       P::service,
       "service_unavailable"},
      {"services gone, the session timed out",
       true,
       {{121, S::udp, O::refused}, {121, S::rendezvous, O::refused}, {122, S::api, O::refused}},
       "timeout",
       P::service,
       "service_unavailable"},
      // The device's network carries nothing: every source fails, nothing replies.
      {"nothing answers",
       true,
       {{104, S::udp, O::failed}, {104, S::rendezvous, O::failed}, {110, S::api, O::failed}},
       "network",
       P::deviceNetwork,
       "device_network"},
      {"a change of network, then nothing answers",
       true,
       {{103, S::link, O::failed}, {110, S::api, O::failed}},
       "timeout",
       P::deviceNetwork,
       "device_network"},
      {"no network path", false, with({}), "timeout", P::deviceOffline, "device_offline"},
      // The service answers, the machine does not.
      {"machine silent, service answering", true, with({{102, S::api, O::answered}}),
       "host_unreachable", P::machine, "host_unreachable"},
      {"session not up in time, service answering", true, with({{102, S::api, O::answered}}),
       "timeout", P::machine, "timeout"},
      // A session that came up and showed nothing went through the service to the machine: its
      // health probes going unanswered meanwhile do not make it the service's failure.
      {"session up without a picture, service probes silent", true,
       with({{110, S::rendezvous, O::failed}, {120, S::api, O::failed}}), "stream_no_video",
       P::machine, "stream_no_video"},
      {"an API failure before the attempt is over by its answer", true,
       with({{90, S::api, O::failed}, {102, S::api, O::answered}}), "timeout", P::machine,
       "timeout"},
      // Codes that say what happened themselves are never replaced.
      {"a refusal by the service",
       true,
       {{110, S::api, O::refused}, {110, S::udp, O::refused}},
       "rate_limited",
       P::code,
       "rate_limited"},
      {"a certificate, nothing answering",
       true,
       {{104, S::udp, O::failed}, {104, S::rendezvous, O::failed}},
       "cert_expired",
       P::code,
       "cert_expired"},
      {"no evidence at all", true, {}, "network", P::code, "network"},
      {"no evidence, empty code", true, {}, "", P::code, ""},
  };
  for (const Case& c : cases) {
    FailureBlame blame = FailureBlame::For(c.code, Evidence(c.linkUp, c.reports), 100, 130);
    EXPECT_EQ(RawValue(blame.party), std::string(RawValue(c.party))) << c.name;
    EXPECT_EQ(blame.code, c.shown) << c.name;
  }
}

// A whole attempt's evidence gives the same party however the probe passes fell around the
// failure: a STUN exchange lost now and then never turns a silent service into the device's fault.
TEST(FailureBlame, PausedServiceIsBlamedTheSameWhereverAProbeWasLost) {
  for (double lostAt = 100; lostAt <= 130; lostAt += 3) {
    std::vector<Report> reports;
    for (double pass = 100; pass <= 130; pass += 3) {
      bool lost = pass == lostAt;
      reports.push_back({pass, S::udp, lost ? O::failed : O::answered});
      reports.push_back({pass, S::rendezvous, O::answered});
      if (pass == 121)
        reports.push_back({pass + 0.5, S::api, O::failed});
    }
    // The lost exchange comes first in its pass, as the program notes a pass's failures first.
    std::stable_sort(reports.begin(), reports.end(), [](const Report& a, const Report& b) {
      return a.at < b.at || (a.at == b.at && a.outcome == O::failed && b.outcome != O::failed);
    });
    FailureBlame blame = FailureBlame::For("network", Evidence(true, reports), 100, 130);
    EXPECT_EQ(blame.party, P::service) << "STUN lost at " << lostAt;
  }
}

} // namespace
} // namespace Quorvane::Health
