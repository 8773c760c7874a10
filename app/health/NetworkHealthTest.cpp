#include "app/health/NetworkHealth.h"
#include "platform/core/testing/FakeClock.h"
#include "platform/core/testing/ManualExecutor.h"
#include "platform/core/testing/ManualSerialQueue.h"
#include "platform/network/testing/ScriptedPathMonitor.h"
#include "platform/testing/DeathTestStyle.h"
#include "platform/testing/StandIn.h"

#include <gtest/gtest.h>

#include <atomic>

namespace Quorvane::Health {
namespace {

using S = HealthSource;
using State = NetworkHealthState;

TEST(Tracker, TwoSourcesWithinTwentySeconds) {
  struct Case {
    const char* name;
    std::vector<std::pair<double, S>> failures;
    double now;
    State want;
  } cases[] = {
      {"udp at 0, rendezvous at 19", {{0, S::udp}, {19, S::rendezvous}}, 19, State::unstable},
      {"the first aged out at 21", {{0, S::udp}, {19, S::rendezvous}}, 21, State::good},
      {"exactly 20.0 s old still counts",
       {{0, S::udp}, {19, S::rendezvous}},
       20.0,
       State::unstable},
      {"five api failures in a second",
       {{0, S::api}, {0.2, S::api}, {0.4, S::api}, {0.6, S::api}, {0.8, S::api}},
       1,
       State::good},
      {"link change then api", {{5, S::link}, {24, S::api}}, 24, State::unstable},
  };
  for (const Case& c : cases) {
    NetworkHealthTracker t;
    t.failures = c.failures;
    EXPECT_EQ(t.Derived(c.now), c.want) << c.name;
  }
  NetworkHealthTracker t;
  t.failures = {{0, S::api}, {0, S::udp}, {1, S::link}};
  EXPECT_EQ(t.FailingSources(1), (std::vector<S>{S::link, S::udp, S::api}));
  t.Refresh(20.0);
  EXPECT_EQ(t.failures.size(), 3u) << "a failure exactly 20.0 s old is kept";
  t.Refresh(20.5);
  EXPECT_EQ(t.failures.size(), 1u);
  t.linkUp = false;
  EXPECT_EQ(t.Derived(20.5), State::offline);
}

TEST(Tracker, HadProblemSinceAnAttemptStarted) {
  NetworkHealthTracker t;
  t.failures = {{100, S::udp}, {101, S::api}};
  t.Refresh(101); // unstable at 101
  t.Refresh(130); // over again
  ASSERT_EQ(t.Derived(130), State::good);
  EXPECT_TRUE(t.HadProblem(90, 130)) << "attempt started before the unstable spell";
  EXPECT_FALSE(t.HadProblem(105, 130)) << "the spell ended before the attempt";
  EXPECT_FALSE(NetworkHealthTracker{}.HadProblem(0, 1));
  NetworkHealthTracker down;
  down.linkUp = false;
  EXPECT_TRUE(down.HadProblem(1000, 1001));
  EXPECT_TRUE(IsLocalNetworkCode("transport_closed"));
  EXPECT_FALSE(IsLocalNetworkCode("device_network"));
}

struct Fixture {
  Platform::FakeClock clock;
  Platform::ManualExecutor main{clock};
  Platform::ManualSerialQueue worker;
  Platform::ScriptedPathMonitor monitor;
  Platform::MemorySettings settings;
  std::atomic<int> stunCalls{0}, healthCalls{0};
  std::atomic<bool> stunOk{true}, healthOk{true};
  std::atomic<bool> refused{false}; // the probes' far hosts refuse (nothing listens there)
  std::atomic<bool> notSent{false}; // the probes never leave the device (no trust file)
  std::vector<std::string> healthUrls;
  std::vector<std::string> lines;
  std::vector<State> changes;
  std::unique_ptr<NetworkHealth> health;

  Fixture() {
    main.RunPending(); // this thread is the main one
    NetworkHealth::Environment env{.main = &main,
                                   .worker = &worker,
                                   .clock = &clock,
                                   .pathMonitor = &monitor,
                                   .settings = &settings,
                                   .builtInRendezvousHost = "rendezvous.builtin.test",
                                   .log = [this](std::string_view l) { lines.emplace_back(l); }};
    env.probes.stun = [this] {
      ++stunCalls;
      if (notSent)
        return ProbeResult::NotSent();
      return refused ? ProbeResult::Refused() : ProbeResult(stunOk.load());
    };
    env.probes.health = [this](const std::string& url) {
      ++healthCalls;
      healthUrls.push_back(url);
      if (notSent)
        return ProbeResult::NotSent();
      return refused ? ProbeResult::Refused() : ProbeResult(healthOk.load());
    };
    health = std::make_unique<NetworkHealth>(env);
    health->SetOnChange([this](State s) { changes.push_back(s); });
  }
  void Settle() {
    while (main.RunPending() + worker.RunPending() > 0) {
    }
  }
  void Path(bool satisfied, const char* kind) {
    monitor.Push({satisfied, kind});
    Settle();
  }
  // Moves time on by `seconds` and runs the delays that come due.
  void Elapse(double seconds) {
    main.Advance(std::chrono::milliseconds(static_cast<int64_t>(seconds * 1000)));
    Settle();
  }
};

// Made without a collaborator, the monitor would probe, pace or remember nothing and give no
// reason for the banner it shows: it cannot be made without each, and a null one passed on from
// elsewhere stops it at once. The probes and the health page's host may be left out.
template <class E>
constexpr bool kHealthWithoutOptions = requires(Platform::MainExecutor* m, Platform::SerialQueue* w,
                                                Platform::Clock* c, Platform::PathMonitor* p,
                                                Platform::Settings* s) {
  E{.main = m,
    .worker = w,
    .clock = c,
    .pathMonitor = p,
    .settings = s,
    .log = [](std::string_view) {}};
};
template <class E>
constexpr bool kHealthWithoutPathMonitor = requires(Platform::MainExecutor* m,
                                                    Platform::SerialQueue* w, Platform::Clock* c,
                                                    Platform::Settings* s) {
  E{.main = m, .worker = w, .clock = c, .settings = s, .log = [](std::string_view) {}};
};
static_assert(kHealthWithoutOptions<NetworkHealth::Environment>);
static_assert(!kHealthWithoutPathMonitor<NetworkHealth::Environment>);

TEST(NetworkHealthDeathTest, ANullCollaboratorIsRefused) {
  using Platform::Testing::StandIn;
  Platform::Testing::UseSafeDeathTestStyle();
  Platform::SerialQueue* none = nullptr;
  const auto make = [&] {
    NetworkHealth::Environment env{.main = StandIn<Platform::MainExecutor>(),
                                   .worker = none,
                                   .clock = StandIn<Platform::Clock>(),
                                   .pathMonitor = StandIn<Platform::PathMonitor>(),
                                   .settings = StandIn<Platform::Settings>(),
                                   .log = [](std::string_view) {}};
    (void)env;
  };
  EXPECT_DEATH(make(), "a required collaborator was given empty.*SerialQueue");
}

TEST(NetworkHealthTest, PathUpdatesAndReports) {
  Fixture f;
  f.health->Start();
  f.Settle();
  f.lines.clear();
  f.Path(true, "wifi");
  EXPECT_TRUE(f.lines.empty()) << "the first satisfied path only records its interface";
  f.Path(true, "ethernet");
  EXPECT_EQ(f.lines, std::vector<std::string>{"[NetHealth] network changed to ethernet"});
  EXPECT_EQ(f.health->State(), State::good);
  f.health->Record(S::api, false);
  EXPECT_EQ(f.health->State(), State::unstable);
  EXPECT_EQ(f.lines.back(), "[NetHealth] state=unstable failing=link,api");
  f.Path(false, "ethernet");
  EXPECT_EQ(f.health->State(), State::offline);
  EXPECT_EQ(f.health->Banner(),
            nlohmann::json({{"state", "offline"},
                            {"title", "This device is offline"},
                            {"message", "Connect it to the internet to use Quorvane."}}));
  f.clock.AdvanceSeconds(30);
  f.Path(true, "ethernet");
  EXPECT_EQ(f.health->State(), State::good);
  EXPECT_EQ(f.health->Tracker().failures.size(), 0u) << "same interface again adds no failure";
  size_t logged = f.lines.size();
  f.health->Reevaluate();
  f.health->Record(S::api, true);
  EXPECT_EQ(f.lines.size(), logged) << "no change, no line";
  EXPECT_EQ(f.changes, (std::vector<State>{State::unstable, State::offline, State::good}));
  EXPECT_EQ(f.health->Banner(), nlohmann::json({{"state", "good"}}));
}

TEST(NetworkHealthTest, ProbeCadenceAndUrgentReasons) {
  Fixture f;
  f.health->Start();
  f.Settle();
  EXPECT_EQ(f.stunCalls, 1) << "the first probe runs at once";
  EXPECT_EQ(f.healthCalls, 1);
  f.Elapse(14.9);
  EXPECT_EQ(f.healthCalls, 1);
  f.Elapse(0.1);
  EXPECT_EQ(f.healthCalls, 2) << "15 s while nothing is urgent";

  f.health->SetUrgent(true, "connect");
  f.Settle();
  EXPECT_EQ(f.healthCalls, 3) << "turning urgent probes at once";
  f.health->SetUrgent(true, "reconnect");
  f.Settle();
  EXPECT_EQ(f.healthCalls, 3) << "a second reason changes nothing";
  f.Elapse(3);
  EXPECT_EQ(f.healthCalls, 4) << "3 s while urgent";
  f.Elapse(3);
  EXPECT_EQ(f.healthCalls, 5);
  f.Elapse(3);
  f.Elapse(3);
  f.Elapse(3); // the old 15 s delay comes due too: its loop has ended
  EXPECT_EQ(f.healthCalls, 8);

  f.health->SetUrgent(false, "connect");
  f.health->SetUrgent(false, "reconnect");
  f.Settle();
  int calls = f.healthCalls;
  f.Elapse(3);
  f.Elapse(3);
  f.Elapse(3);
  EXPECT_EQ(f.healthCalls, calls) << "back to 15 s (the last urgent loops have ended)";
  f.Elapse(6);
  EXPECT_EQ(f.healthCalls, calls + 1);
}

TEST(NetworkHealthTest, ProbeResultsAndTheLinkDown) {
  Fixture f;
  f.stunOk = false;
  f.healthOk = false;
  f.health->Start();
  f.Settle();
  EXPECT_EQ(f.health->State(), State::unstable) << "one pass failing both probes";
  EXPECT_EQ(f.lines.back(), "[NetHealth] state=unstable failing=udp,rendezvous");

  f.Path(false, "wifi");
  int calls = f.healthCalls;
  f.Elapse(15);
  f.Elapse(15);
  EXPECT_EQ(f.healthCalls, calls) << "nothing is sent while the link is down";
  f.Path(true, "wifi");
  f.Elapse(15);
  EXPECT_EQ(f.healthCalls, calls + 1) << "the loop kept waiting and probes again";
}

// The service down on a working network: its hosts refuse (nothing listens), which proves the
// path to them works. The device's network is not blamed (the state stays good, an attempt
// finds no problem of its own network); the banner names the service instead, until it answers.
TEST(NetworkHealthTest, RefusingServiceIsBlamedNotTheDevicesNetwork) {
  Fixture f;
  f.refused = true;
  f.health->Start();
  f.Settle();
  EXPECT_EQ(f.health->State(), State::good);
  EXPECT_TRUE(f.health->ServiceDown());
  EXPECT_FALSE(f.health->Tracker().HadProblem(0, f.clock.WallSeconds()));
  ASSERT_EQ(f.changes, std::vector<State>{State::good}) << "the page hears of it";
  nlohmann::json banner = f.health->Banner();
  EXPECT_EQ(banner["state"], "service");
  EXPECT_EQ(banner["title"], "Quorvane isn't answering");
  EXPECT_NE(banner["message"].get<std::string>().find("network is working"), std::string::npos);
  EXPECT_EQ(banner["message"].get<std::string>().find("unstable"), std::string::npos);
  EXPECT_EQ(f.lines.back(), "[NetHealth] the network is fine; the service refuses: udp rendezvous");

  // One source refusing is no outage; an API refusal with the health page makes two again.
  f.refused = false;
  f.Elapse(15);
  EXPECT_FALSE(f.health->ServiceDown());
  EXPECT_EQ(f.lines.back(), "[NetHealth] the service answers again");
  EXPECT_EQ(f.health->Banner(), nlohmann::json({{"state", "good"}}));
  f.health->RecordRefused(S::api);
  EXPECT_FALSE(f.health->ServiceDown());
  f.healthOk = false;
  f.Elapse(15);
  EXPECT_FALSE(f.health->ServiceDown()) << "a health page that times out is no refusal";
  EXPECT_EQ(f.health->State(), State::good);

  // Without a link the device is offline, whatever the service does.
  f.refused = true;
  f.Elapse(15);
  EXPECT_TRUE(f.health->ServiceDown());
  f.Path(false, "wifi");
  EXPECT_EQ(f.health->State(), State::offline);
  EXPECT_FALSE(f.health->ServiceDown());
  EXPECT_EQ(f.health->Banner()["state"], "offline");
}

// The service holding every request (paused, overloaded) on a working network: its API requests
// time out one after another while the probes' far hosts answer. A STUN exchange lost now and then
// beside a health answer of the same pass, or the service's own health page failing with its API,
// is no sign that this device reaches nothing: the state stays good and no attempt finds a problem
// of the device's network. Only when nothing replies at all is the network blamed.
TEST(NetworkHealthTest, SilentServiceIsNoFaultOfTheDevicesNetwork) {
  Fixture f;
  f.health->Start();
  f.health->SetUrgent(true, "connect");
  f.Settle();
  const double start = f.clock.WallSeconds();
  for (int pass = 0; pass < 8; ++pass) {
    f.stunOk = pass % 3 != 1;        // a STUN exchange lost every third pass
    f.healthOk = pass % 4 != 2;      // the service's health page silent now and then
    f.health->Record(S::api, false); // a held request given up
    f.Elapse(3);
    f.health->Record(S::api, false);
    EXPECT_EQ(f.health->State(), State::good) << "pass " << pass;
  }
  EXPECT_TRUE(f.changes.empty());
  EXPECT_FALSE(f.health->Tracker().HadProblem(start, f.clock.WallSeconds()));
  EXPECT_TRUE(f.health->Tracker().ServiceSilent(start, f.clock.WallSeconds()));

  // Nothing replies any more: the STUN server and the health page fail in one pass.
  f.stunOk = false;
  f.healthOk = false;
  f.Elapse(3);
  EXPECT_EQ(f.health->State(), State::unstable);
  EXPECT_EQ(f.lines.back(), "[NetHealth] state=unstable failing=udp,rendezvous,api");
  // One answer shows the network carries replies again.
  f.stunOk = true;
  f.Elapse(3);
  EXPECT_EQ(f.health->State(), State::good);
}

// Probes that never left this device (the trusted certificates could not be read) are no
// evidence: neither the network is blamed nor a service outage found, and earlier evidence
// stands until its window passes.
TEST(NetworkHealthTest, ProbesNeverSentAreNoEvidence) {
  Fixture f;
  f.notSent = true;
  f.health->Start();
  f.Settle();
  f.Elapse(15);
  EXPECT_EQ(f.health->State(), State::good);
  EXPECT_FALSE(f.health->ServiceDown());
  EXPECT_TRUE(f.health->Tracker().failures.empty());
  EXPECT_TRUE(f.health->Tracker().refusals.empty());
  EXPECT_TRUE(f.changes.empty());

  f.notSent = false;
  f.refused = true;
  f.Elapse(15);
  ASSERT_TRUE(f.health->ServiceDown());
  f.notSent = true;
  f.Elapse(15);
  EXPECT_TRUE(f.health->ServiceDown()) << "a pass that sent nothing takes no refusal back";
}

TEST(NetworkHealthTest, HealthAddressFromTheLastRendezvous) {
  struct Case {
    const char* saved; // nullptr: not set
    const char* want;
  } cases[] = {
      {nullptr, "https://rendezvous.builtin.test/health"},
      {"wss://rv.eu.test:443/ws|extra", "https://rv.eu.test/health"},
      {"wss://127.0.0.1:40123/ws", "https://127.0.0.1:40123/health"},
      {"wss://rv.test:4x3/ws", "https://rendezvous.builtin.test/health"},
      {"|wss://rv2.test/ws", "https://rv2.test/health"},
      {"wss://user@rv3.test/ws", "https://rv3.test/health"},
      {"wss://[2001:db8::1]:443/ws", "https://[2001:db8::1]/health"},
      {"wss://[::1]:9000/ws", "https://[::1]:9000/health"},
      {"not a url", "https://rendezvous.builtin.test/health"},
      {"wss://evil.test/x?y#z/../", "https://evil.test/health"},
      {"wss://ev il/", "https://rendezvous.builtin.test/health"},
      {"", "https://rendezvous.builtin.test/health"},
  };
  for (const Case& c : cases) {
    Fixture f;
    if (c.saved)
      f.settings.Set("quorvane.lastRendezvousUrl", c.saved);
    EXPECT_EQ(f.health->HealthAddress(), c.want) << (c.saved ? c.saved : "(unset)");
  }
}

} // namespace
} // namespace Quorvane::Health
