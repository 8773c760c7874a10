// The lock wrappers as ThreadSanitizer sees them; in other builds these only run the locks.
#include "transport/base/Mutex.h"

#include <gtest/gtest.h>

#include <new>

namespace Quorvane::Transport {
namespace {

// Two mutexes that live in the same two places one after the other, taken in opposite orders:
// no mutex is ever taken inside another in two orders, so ThreadSanitizer (halting on its first
// report) must not find a lock-order inversion in what is only the reuse of the memory.
TEST(MutexTest, AMutexEndedDoesNotLendItsLockOrderToTheNextOneInItsPlace) {
  alignas(Mutex) unsigned char place[2][sizeof(Mutex)];
  for (int round = 0; round < 2; ++round) {
    Mutex* outer = new (place[round]) Mutex;
    Mutex* inner = new (place[1 - round]) Mutex;
    {
      MutexLock a(*outer);
      MutexLock b(*inner);
    }
    inner->~Mutex();
    outer->~Mutex();
  }
  SUCCEED();
}

} // namespace
} // namespace Quorvane::Transport
