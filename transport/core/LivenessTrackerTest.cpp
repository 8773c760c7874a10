#include "transport/core/LivenessTracker.h"

#include <gtest/gtest.h>

namespace Quorvane::Transport {
namespace {

TEST(LivenessTrackerTest, SilenceThresholdFollowsRtt) {
  struct Case {
    uint32_t rtt;
    uint64_t threshold;
  };
  for (const Case& c : {Case{100, 2000}, Case{800, 2400}, Case{1500, 3000}}) {
    LivenessTracker t;
    t.Reset(1000);
    t.SetRtt(c.rtt);
    t.NoteHeard(10000);
    t.NoteSent(10001); // unanswered, past the grace
    EXPECT_FALSE(t.IsSilent(10000 + c.threshold - 1)) << c.rtt;
    EXPECT_TRUE(t.IsSilent(10000 + c.threshold)) << c.rtt;
    EXPECT_EQ(t.SilenceMs(10000 + c.threshold), c.threshold);
  }
}

TEST(LivenessTrackerTest, GraceAfterResetAndAnsweredSends) {
  LivenessTracker t;
  EXPECT_FALSE(t.IsSilent(50000)); // nothing sent yet
  t.Reset(1000);
  t.NoteSent(1500);
  EXPECT_FALSE(t.IsSilent(6999)); // within 6 s of the reset
  EXPECT_TRUE(t.IsSilent(7000));  // the reset counts as heard: 6000 >= 2000
  t.NoteHeard(7100);              // the peer answered the last send
  EXPECT_FALSE(t.IsSilent(900000));
  EXPECT_EQ(t.SilenceMs(7000), 0u); // heard time in the future
}

} // namespace
} // namespace Quorvane::Transport
