// The tests' wait on the main loop leaves the loop's own work its turns, however long the
// condition takes to judge.

#include "platform/testing/MainLoopWait.h"

#include <gtest/gtest.h>

namespace Quorvane::Platform::Testing {
namespace {

gboolean SetFlag(gpointer flag) {
  *static_cast<bool*>(flag) = true;
  return G_SOURCE_REMOVE;
}

// Work waiting on the loop at each priority the program uses (its posts and timers, GTK's
// redraw) runs while the wait judges a condition that costs more than the wait's 5 ms tick.
TEST(MainLoopWait, ASlowConditionLeavesTheLoopItsWork) {
  for (const int priority : {G_PRIORITY_DEFAULT, G_PRIORITY_HIGH_IDLE, G_PRIORITY_HIGH_IDLE + 20}) {
    SCOPED_TRACE("work at priority " + std::to_string(priority));
    bool ran = false;
    const guint work = g_idle_add_full(priority, SetFlag, &ran, nullptr);
    auto slow = [&] {
      // Judging the condition keeps the thread busy for 10 ms, as building a HUD's text does.
      const gint64 until = g_get_monotonic_time() + 10000;
      while (g_get_monotonic_time() < until) {
      }
      return ran;
    };
    EXPECT_TRUE(RunUntil(slow, 3)) << "the loop never ran its work";
    if (!ran)
      g_source_remove(work);
  }
}

} // namespace
} // namespace Quorvane::Platform::Testing
