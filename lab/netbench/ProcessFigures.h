#pragma once
// What the kernel knows about this process that a benchmark row wants beside its own figures:
// datagrams dropped at its UDP sockets and the time its threads stood runnable without a
// processor. Linux /proc only; each answers 0 where it cannot read.

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <set>
#include <string>

#include <dirent.h>
#include <unistd.h>

namespace Quorvane::Bench {

// Datagrams the kernel dropped at this process's UDP sockets, IPv4 and IPv6 (the last column of
// /proc/net/udp for the sockets this process holds): a full receive buffer shows here, not in
// any counter of ours.
inline uint64_t ProcessUdpDrops() {
  std::set<unsigned long> inodes;
  if (DIR* dir = opendir("/proc/self/fd")) {
    while (dirent* e = readdir(dir)) {
      char target[64] = {};
      const std::string path = std::string("/proc/self/fd/") + e->d_name;
      const ssize_t n = readlink(path.c_str(), target, sizeof target - 1);
      unsigned long inode = 0;
      if (n > 0 && std::sscanf(target, "socket:[%lu]", &inode) == 1)
        inodes.insert(inode);
    }
    closedir(dir);
  }
  uint64_t drops = 0;
  for (const char* table : {"/proc/net/udp", "/proc/net/udp6"}) {
    FILE* f = std::fopen(table, "r");
    if (f == nullptr)
      continue;
    char line[512];
    while (std::fgets(line, sizeof line, f) != nullptr) {
      // sl local rem st tx:rx tr:when retrnsmt uid timeout inode ref pointer drops
      // The line ends in padding, so the drops are read as the thirteenth field, not the last.
      unsigned long inode = 0;
      unsigned long long dropped = 0;
      if (std::sscanf(line, " %*s %*s %*s %*s %*s %*s %*s %*s %*s %lu %*s %*s %llu", &inode,
                      &dropped) == 2 &&
          inodes.count(inode) != 0)
        drops += dropped;
    }
    std::fclose(f);
  }
  return drops;
}

// Seconds this process's threads spent runnable but waiting for a processor (schedstat's second
// field), summed over its threads.
inline double RunQueueWaitSeconds() {
  double total = 0;
  DIR* dir = opendir("/proc/self/task");
  if (dir == nullptr)
    return 0;
  while (dirent* e = readdir(dir)) {
    if (e->d_name[0] == '.')
      continue;
    const std::string path = std::string("/proc/self/task/") + e->d_name + "/schedstat";
    if (FILE* f = std::fopen(path.c_str(), "r")) {
      unsigned long long run = 0, wait = 0;
      if (std::fscanf(f, "%llu %llu", &run, &wait) == 2)
        total += static_cast<double>(wait) / 1e9;
      std::fclose(f);
    }
  }
  closedir(dir);
  return total;
}

} // namespace Quorvane::Bench
