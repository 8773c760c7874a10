#pragma once
// Bulk buffers (64 KiB reads and read-aheads, their answers and forwarded copies) are made and
// freed at the medium's rate, often on different threads. With glibc's defaults a free that
// leaves 128 KiB at the top of a thread's arena trims it with madvise, and the next buffer faults
// its pages back in: a TLB shoot-down across the process's CPUs and 16 page faults a command,
// which on a busy machine cost about as much as the medium itself (1.6 ms for 64 KiB at 40 MB/s).
// The server keeps freed heap up to a bound and serves buffers below 1 MiB from the heap.

#include <malloc.h>

namespace Quorvane::Usb {

inline void KeepBulkBuffersInHeap() {
  mallopt(M_MMAP_THRESHOLD, 1 << 20);
  mallopt(M_TRIM_THRESHOLD, 32 << 20);
}

} // namespace Quorvane::Usb
