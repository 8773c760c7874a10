#include "platform/core/BoundedHandoff.h"

#include <gtest/gtest.h>

#include <future>
#include <string>
#include <thread>

namespace Quorvane::Platform {
namespace {

using namespace std::chrono_literals;

TEST(BoundedHandoff, AStalledConsumerHoldsTheBudgetAndOneDrainTask) {
  struct Case {
    const char* name;
    size_t byteBudget, itemBudget;
    size_t itemBytes;
    size_t mostHeld; // items
  };
  const Case cases[] = {
      {"item budget", SIZE_MAX, 3, 100, 3},
      {"byte budget", 1000, SIZE_MAX, 300, 3},
      {"one item over the byte budget alone is still kept", 100, SIZE_MAX, 500, 1},
  };
  for (const Case& c : cases) {
    BoundedHandoff<int> queue(c.byteBudget, c.itemBudget);
    int drains = 0;
    size_t dropped = 0;
    for (int i = 0; i < 1000; ++i) {
      auto pushed = queue.Push(i, c.itemBytes, OverBudget::dropOldest);
      drains += pushed.postDrain;
      dropped += pushed.dropped.size();
      EXPECT_LE(queue.Size(), c.mostHeld) << c.name;
    }
    EXPECT_EQ(drains, 1) << c.name << ": the consumer never ran, one task is enough";
    EXPECT_EQ(dropped, 1000 - c.mostHeld) << c.name;
    // The newest survive, oldest first.
    for (size_t k = 0; k < c.mostHeld; ++k)
      EXPECT_EQ(queue.Pop(), int(1000 - c.mostHeld + k)) << c.name;
    EXPECT_EQ(queue.Pop(), std::nullopt) << c.name;
    EXPECT_TRUE(queue.Push(0, 1, OverBudget::dropOldest).postDrain)
        << c.name << ": an emptied queue asks for a drain again";
  }
}

TEST(BoundedHandoff, SupersedeDropsEverythingQueuedAndKeepKeepsEverything) {
  BoundedHandoff<std::string> queue(10, 2);
  EXPECT_TRUE(queue.Push("p1", 4, OverBudget::keep).dropped.empty());
  EXPECT_TRUE(queue.Push("p2", 4, OverBudget::keep).dropped.empty());
  EXPECT_TRUE(queue.Push("p3", 4, OverBudget::keep).dropped.empty()); // over: kept
  EXPECT_EQ(queue.Size(), 3u);
  auto pushed = queue.Push("key", 4, OverBudget::keep, true);
  EXPECT_EQ(pushed.dropped, (std::vector<std::string>{"p1", "p2", "p3"}));
  EXPECT_FALSE(pushed.postDrain); // the first push's drain is still outstanding
  EXPECT_EQ(queue.Pop(), "key");
  EXPECT_EQ(queue.Bytes(), 0u);
  EXPECT_EQ(queue.DroppedTotal(), 3u);
}

// Refusing leaves what is queued untouched and asks for no drain (one is outstanding); an item
// alone over the budget is still taken into an empty queue, so a large one is never refused
// for ever.
TEST(BoundedHandoff, RefuseNewestKeepsWhatIsQueuedAndTakesAnItemIntoAnEmptyQueue) {
  BoundedHandoff<std::string> queue(10, 3);
  EXPECT_TRUE(queue.Push("a", 6, OverBudget::refuseNewest).postDrain);
  auto refused = queue.Push("b", 6, OverBudget::refuseNewest);
  EXPECT_TRUE(refused.refused);
  EXPECT_FALSE(refused.postDrain);
  EXPECT_TRUE(refused.dropped.empty());
  EXPECT_FALSE(queue.Push("c", 4, OverBudget::refuseNewest).refused); // exactly the budget
  EXPECT_EQ(queue.Bytes(), 10u);
  EXPECT_EQ(queue.DroppedTotal(), 0u);
  EXPECT_EQ(queue.Pop(), "a");
  EXPECT_EQ(queue.Pop(), "c");
  EXPECT_EQ(queue.Pop(), std::nullopt);
  auto big = queue.Push("big", 50, OverBudget::refuseNewest);
  EXPECT_FALSE(big.refused);
  EXPECT_TRUE(big.postDrain);
}

TEST(BoundedHandoff, AProducerOverBudgetWaitsForTheConsumerOrARelease) {
  BoundedHandoff<int> queue(10, SIZE_MAX);
  queue.Push(1, 8, OverBudget::keep);
  queue.Push(2, 8, OverBudget::keep);
  EXPECT_FALSE(queue.WaitForRoom(1ms)); // over, and nobody consumes

  auto room = std::async(std::launch::async, [&] { return queue.WaitForRoom(600s); });
  queue.Pop(); // 8 bytes left: room
  ASSERT_EQ(room.wait_for(120s), std::future_status::ready);
  EXPECT_TRUE(room.get());

  queue.Push(3, 8, OverBudget::keep);
  auto released = std::async(std::launch::async, [&] { return queue.WaitForRoom(600s); });
  queue.Release(); // a closing link must not wait for a main loop that waits for it
  ASSERT_EQ(released.wait_for(120s), std::future_status::ready);
  EXPECT_FALSE(released.get());
  EXPECT_FALSE(queue.WaitForRoom(600s)); // released: no wait at all
  queue.Resume();
  EXPECT_FALSE(queue.WaitForRoom(1ms));
}

} // namespace
} // namespace Quorvane::Platform
