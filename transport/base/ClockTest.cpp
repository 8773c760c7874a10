#include "transport/base/Clock.h"

#include <gtest/gtest.h>

#include <cstdlib>

namespace Quorvane::Transport {
namespace {

// A session's close may still be reading the clock on its own thread while the process exits
// (a closing queue the exit did not wait for): the clock answers after the static objects have
// gone. The handler is registered before the clock is first used, so a clock destroyed at exit
// would already be gone when it runs.
TEST(SteadyClockDeathTest, StillAnswersWhileTheProcessExits) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        std::atexit([] { std::_Exit(SteadyClock().NowNs() > 0 ? 3 : 4); });
        (void)SteadyClock().NowMs();
        std::exit(0);
      },
      ::testing::ExitedWithCode(3), "");
}

} // namespace
} // namespace Quorvane::Transport
