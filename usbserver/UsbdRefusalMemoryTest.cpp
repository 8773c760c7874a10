#include "usbserver/UsbdRefusalMemory.h"

#include <gtest/gtest.h>

namespace Quorvane::Usb {
namespace {

using namespace std::chrono_literals;
using Clock = UsbdRefusalMemory::Clock;

// A refusal is recalled, in its words, for the memory's time and no longer: someone who sat down
// at the seat meanwhile is asked about again.
TEST(UsbdRefusalMemory, RecallsARefusalForItsTimeOnly) {
  Clock::time_point now{};
  UsbdRefusalMemory memory([&] { return now; }, 2s);
  EXPECT_FALSE(memory.Recall(1000));
  memory.Remember(1000, "uid 1000 is not at a seat");
  now += 1999ms;
  EXPECT_EQ(memory.Recall(1000), "uid 1000 is not at a seat");
  EXPECT_FALSE(memory.Recall(1001));
  now += 1ms;
  EXPECT_FALSE(memory.Recall(1000));
  EXPECT_EQ(memory.Size(), 0u);
}

// However many accounts are refused, the memory holds a bounded number: expired ones go first,
// then the oldest refusal.
TEST(UsbdRefusalMemory, HoldsABoundedNumberOfAccounts) {
  Clock::time_point now{};
  UsbdRefusalMemory memory([&] { return now; }, 10s, 3);
  for (uid_t uid : {1u, 2u, 3u}) {
    memory.Remember(uid, "refused");
    now += 1s;
  }
  memory.Remember(4, "refused");
  EXPECT_EQ(memory.Size(), 3u);
  EXPECT_FALSE(memory.Recall(1)) << "the oldest refusal was kept over the bound";
  EXPECT_TRUE(memory.Recall(2));
  now += 9s; // 2 and 3 have expired, 4 has not
  memory.Remember(5, "refused");
  memory.Remember(6, "refused");
  EXPECT_LE(memory.Size(), 3u);
  EXPECT_TRUE(memory.Recall(4));
  EXPECT_TRUE(memory.Recall(5));
  EXPECT_TRUE(memory.Recall(6));
}

} // namespace
} // namespace Quorvane::Usb
