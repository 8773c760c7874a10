/*
 * Checks the pacing of renewals and the path of events from the tracker to its handler. The second
 * test collects name and reason pairs in the handler, then compares them and the counters with the
 * calls made.
 */
#include "transport/core/RecoveryTracker.h"

#include <gtest/gtest.h>

#include <vector>

namespace Quorvane::Transport::Recovery {
namespace {

TEST(RecoveryTrackerTest, RenewalDelaysDoubleUpToTheCapAndReset) {
  RecoveryTracker t;
  std::vector<uint32_t> delays;
  for (int i = 0; i < 7; ++i)
    delays.push_back(t.NextRenewalDelay());
  // Doubling 8000 would pass the cap, so the sixth delay is 15000, and the seventh shows that it
  // stays there.
  EXPECT_EQ(delays, (std::vector<uint32_t>{500, 1000, 2000, 4000, 8000, 15000, 15000}));
  t.ResetRenewalDelay();
  EXPECT_EQ(t.NextRenewalDelay(), 500u);
}

TEST(RecoveryTrackerTest, EventsReachTheHandlerAndCount) {
  RecoveryTracker t;
  t.Failover(PathKind::direct, PathKind::relay_udp, "early", 0); // before a handler: counted only
  std::vector<std::pair<std::string, std::string>> seen;
  t.SetHandler([&](const RecoveryEvent& e) {
    seen.emplace_back(RecoveryEventKindName(static_cast<uint8_t>(e.kind)), e.reason);
  });
  t.PathSuspect(PathKind::relay_udp, 2100);
  t.Failover(PathKind::relay_udp, PathKind::relay_udp, "path_silent", 0);
  t.SilentRenewal("standby_none");
  t.Restored(PathKind::direct);
  // 9 is past the last kind, so its name falls back to path_suspect.
  t.Record({static_cast<RecoveryEventKind>(9), 0, 0, "odd", 0});
  using P = std::pair<std::string, std::string>;
  EXPECT_EQ(seen, (std::vector<P>{{"path_suspect", "silence"},
                                  {"failover", "path_silent"},
                                  {"silent_renewal", "standby_none"},
                                  {"restored", "media_flowing"},
                                  {"path_suspect", "odd"}}));
  // The failover made before SetHandler is in this count but not in seen.
  EXPECT_EQ(t.Counters().failovers, 2u);
  EXPECT_EQ(t.Counters().silentRenewals, 1u);
}

} // namespace
} // namespace Quorvane::Transport::Recovery
