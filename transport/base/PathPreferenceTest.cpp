/*
 * Checks PathPreference from a single thread: the rank table per mode, which choices a suggestion
 * may replace, and the exact summary text.
 */
#include "transport/base/PathPreference.h"

#include <gtest/gtest.h>

namespace Quorvane::Transport::Pref {
namespace {

using M = PathPreferenceMode;
using K = PathKind;

TEST(PathPreferenceTest, RankPrefersWhatWasAskedFor) {
  struct Case {
    M mode;
    uint8_t direct, relayUdp, relayTcp;
  };
  const Case cases[] = {
      {M::automatic, 1, 0, 0},
      {M::direct, 2, 0, 0},
      {M::relay, 0, 2, 1},
      {M::relay_tcp, 0, 1, 2},
  };
  for (const auto& c : cases) {
    PathPreference p(c.mode);
    // Adds the mode's name to a failure, which would otherwise not say which row of the table
    // broke.
    SCOPED_TRACE(PathPreferenceName(c.mode));
    EXPECT_EQ(p.Rank(K::direct), c.direct);
    EXPECT_EQ(p.Rank(K::relay_udp), c.relayUdp);
    EXPECT_EQ(p.Rank(K::relay_tcp), c.relayTcp);
    // No mode's ranking matches none, so it falls through to 0 in all four rows.
    EXPECT_EQ(p.Rank(K::none), 0);
    EXPECT_EQ(p.AllowsUpgrade(), c.mode == M::automatic || c.mode == M::direct);
  }
}

TEST(PathPreferenceTest, TheServiceSuggestionAppliesOnlyToAnUnpinnedChoice) {
  PathPreference automatic(M::automatic);
  automatic.Adopt(M::relay);
  EXPECT_EQ(automatic.Mode(), M::relay);
  // Adopting does not pin, so a later suggestion could still replace relay.
  EXPECT_FALSE(automatic.Pinned());
  PathPreference pinned(M::direct);
  pinned.Adopt(M::relay);
  EXPECT_EQ(pinned.Mode(), M::direct);
}

TEST(PathPreferenceTest, SummaryNamesRequestActualAndReason) {
  PathPreference p(M::automatic);
  p.SetActual(K::direct, "");
  EXPECT_EQ(p.Summary("01TRACE"), "preference=auto actual=direct reason=as_requested tr=01TRACE");
  // A second SetActual replaces both kind and reason, while the requested mode stays auto.
  p.SetActual(K::relay_udp, "direct_silent");
  EXPECT_EQ(p.Summary("t"), "preference=auto actual=relay-udp reason=direct_silent tr=t");
}

} // namespace
} // namespace Quorvane::Transport::Pref
