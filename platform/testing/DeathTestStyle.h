#pragma once
// How a death test's child is made. GoogleTest's threadsafe style starts the whole test program
// again for every death statement (the sanitizers' set-up, every linked library's relocations and
// static set-up, GoogleTest's own), a second or more each in a sanitized tree on a busy machine:
// a check of a few dozen left-out collaborators took minutes. A plain fork is as sound while the
// process runs a single thread, since then no other thread can hold a lock the child needs; a
// process that runs more keeps the threadsafe style.
//
// Threads: the test's. Call it right before each death statement: whatever runs in between may
// start a thread.

#include <gtest/gtest.h>

#include <cstddef>
#include <filesystem>
#include <system_error>

namespace Quorvane::Platform::Testing {

inline bool ProcessRunsOneThread() {
  std::error_code ec;
  size_t threads = 0;
  for (std::filesystem::directory_iterator it("/proc/self/task", ec), end; !ec && it != end;
       it.increment(ec))
    ++threads;
  return !ec && threads == 1;
}

inline void UseSafeDeathTestStyle() {
  // A threadsafe child runs the test again from its start, alone in its process, and is not told
  // its parent's style: under the fast one it would fork a death test of its own instead of
  // running the statement and reporting to its parent.
  if (!GTEST_FLAG_GET(internal_run_death_test).empty()) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    return;
  }
  GTEST_FLAG_SET(death_test_style, ProcessRunsOneThread() ? "fast" : "threadsafe");
}

} // namespace Quorvane::Platform::Testing
