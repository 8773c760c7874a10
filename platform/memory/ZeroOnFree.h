#pragma once
// Zero-on-free for a whole program: linking platform_memory puts this free and realloc in front
// of the C library's, so every heap block is zeroed before it goes back. Tokens and keys pass
// through libraries that free the buffers that held them without zeroing them and offer no way
// to make them (GnuTLS's record buffers under the HTTP library, the HTTP library's and GLib's
// stream buffers).
//
// The C library's own fill (M_PERTURB) was not enough and costs more: it skips the blocks its
// per-thread cache takes (up to 1032 bytes, a token's size), which keep every byte, and it fills
// each block twice, as it is taken and as it is freed, where this zeroes once
// (platform/memory/ZeroOnFreeBench.cpp has the figures).
//
// A sanitizer's or fuzzer's allocator stands in for the C library's in those builds and fills
// every freed block itself, so the build links this only where the C library's allocator is the
// one in use (qv_zero_on_free in cmake/QvTargets.cmake).
//
// Threads: any; it holds no state.

#include <cstddef>

namespace Quorvane::Platform {

class ZeroOnFree {
public:
  static void Free(void* block);
  // A block that grows is moved here rather than by the C library, which would free the old
  // place unzeroed; a block that shrinks has its tail zeroed before the tail is split off.
  static void* Realloc(void* block, size_t size);
};

} // namespace Quorvane::Platform
