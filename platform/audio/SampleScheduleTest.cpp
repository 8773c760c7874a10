#include "platform/audio/AudioOutput.h"

#include <gtest/gtest.h>

namespace Quorvane::Platform {
namespace {

std::vector<float> Pull(SampleSchedule& s, size_t frames) {
  std::vector<float> out(frames * static_cast<size_t>(s.Channels()), -1.0f);
  s.Pull(out.data(), frames);
  return out;
}

TEST(SampleSchedule, PlaysBuffersAtTheirTimesWithSilenceInGaps) {
  SampleSchedule s(1);
  s.Schedule(2, {1, 2});
  s.Schedule(6, {3});
  s.Schedule(4, {9}); // out of order: placed by time
  EXPECT_EQ(Pull(s, 3), (std::vector<float>{0, 0, 1}));
  EXPECT_EQ(Pull(s, 5), (std::vector<float>{2, 9, 0, 3, 0}));
  EXPECT_EQ(s.Position(), 8);
  EXPECT_EQ(Pull(s, 2), (std::vector<float>{0, 0}));
}

TEST(SampleSchedule, WhatLiesBeforeThePositionIsCutOff) {
  SampleSchedule s(2);
  Pull(s, 4);
  s.Schedule(2, {1, 1, 2, 2, 3, 3, 4, 4}); // frames 2..5; 2 and 3 have been played
  EXPECT_EQ(Pull(s, 3), (std::vector<float>{3, 3, 4, 4, 0, 0}));
  s.Schedule(0, {5, 5}); // wholly in the past
  EXPECT_EQ(Pull(s, 1), (std::vector<float>{0, 0}));
}

// What the relaxed output may hand the server without padding: up to the last buffer's end,
// gaps included, and nothing once the position has passed it.
TEST(SampleSchedule, AheadReachesTheEndOfTheLastBuffer) {
  SampleSchedule s(2);
  EXPECT_EQ(s.Ahead(), 0);
  s.Schedule(0, std::vector<float>(2 * 4, 1.0f));
  s.Schedule(6, std::vector<float>(2 * 2, 1.0f)); // frames 6..7, after a gap
  EXPECT_EQ(s.Ahead(), 8);
  Pull(s, 5);
  EXPECT_EQ(s.Ahead(), 3);
  Pull(s, 4);
  EXPECT_EQ(s.Ahead(), 0) << "played past the end";
}

} // namespace
} // namespace Quorvane::Platform
