#pragma once
// The processors this process may run on: its affinity mask, which a container, a cgroup's
// cpuset or taskset narrows, rather than every processor the machine has. Worker counts sized
// to the machine put several threads per usable core and pay for it in switches and in
// pictures that wait behind each other.

#include <sched.h>

#include <thread>

namespace Quorvane::Platform {

inline int UsableCores() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof set, &set) == 0) {
    const int count = CPU_COUNT(&set);
    if (count > 0)
      return count;
  }
  const unsigned all = std::thread::hardware_concurrency();
  return all > 0 ? int(all) : 1;
}

} // namespace Quorvane::Platform
