// Freed blocks keep no byte of what they held: the program's free and realloc as linked into the
// shipped programs, run without a sanitizer (whose allocator would stand in for the C library's).
// Built twice: with platform_memory, where every case must find its freed bytes gone, and without
// it (QV_PLAIN_LIBRARY), where every case must find the bytes the C library leaves behind, so
// that no single check can stop seeing a leftover unnoticed. The C library's own fill
// (M_PERTURB) is no stand-in: it skips the blocks its per-thread cache takes (up to 1032 bytes),
// which the small cases show when it is set in the plain program.
//
// A plain program rather than GoogleTest: the test library is built with the sanitizers in the
// sanitized tree, and nothing may allocate between a free and the read of the freed block.
//
// The freed block is read where it lay, through a saved address and volatile reads. The C
// library writes its own links and a random key into a free block's first words, so the check is
// for whole 8-byte words of the marker, which those cannot be by chance.

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <malloc.h>
#include <thread>
#include <utility>

namespace {

constexpr uint64_t kMarker = 0x5ec2e75ec2e75ec2ull;

void Escape(void* p) {
  asm volatile("" : : "r"(p) : "memory");
}

void* Mark(void* block, size_t size) {
  for (size_t at = 0; at + sizeof kMarker <= size; at += sizeof kMarker)
    std::memcpy(static_cast<char*>(block) + at, &kMarker, sizeof kMarker);
  Escape(block);
  return block;
}

void* Marked(size_t size) {
  return Mark(std::malloc(size), size);
}

// Marker words left in [from, to) of a block that was freed at `address`.
size_t MarkerWordsLeft(uintptr_t address, size_t from, size_t to) {
  size_t left = 0;
  for (size_t at = from; at + sizeof kMarker <= to; at += sizeof kMarker)
    if (*reinterpret_cast<const volatile uint64_t*>(address + at) == kMarker)
      ++left;
  return left;
}

// A block taken just after the one under test and kept to the end, so that a freed block is
// neither merged into the heap's top and handed back to the kernel (its memory could not be read)
// nor grown in place. Larger than any block freed here and below the size the C library maps
// on its own, so that it comes from the heap's top, right after the newest block.
void Fence() {
  void* fence = std::malloc(120000);
  Escape(fence);
}

#ifdef QV_PLAIN_LIBRARY
constexpr bool kExpectClean = false; // the C library alone: every case must see what it leaves
#else
constexpr bool kExpectClean = true;
#endif

bool Report(const char* what, size_t size, size_t left) {
  std::printf("%-40s %7zu bytes: %s", what, size, left == 0 ? "clean" : "marker left");
  if (left != 0)
    std::printf(" (%zu words)", left);
  const bool asExpected = (left == 0) == kExpectClean;
  std::printf("%s\n", asExpected ? "" : kExpectClean ? " FAIL" : " FAIL (the check saw nothing)");
  return asExpected;
}

// Marks a block the caller took, frees it and reads what stayed where it lay.
bool FreedBlockIsClean(const char* what, void* block, size_t size) {
  Mark(block, size);
  Fence();
  const auto address = reinterpret_cast<uintptr_t>(block);
  std::free(block);
  return Report(what, size, MarkerWordsLeft(address, 0, size));
}

bool MovedBlockIsClean(size_t size, size_t grown) {
  void* block = Marked(size);
  Fence();
  const auto address = reinterpret_cast<uintptr_t>(block);
  void* moved = std::realloc(block, grown);
  Escape(moved);
  const bool didMove = reinterpret_cast<uintptr_t>(moved) != address;
  const size_t left = didMove ? MarkerWordsLeft(address, 0, size) : 0;
  const bool kept =
      MarkerWordsLeft(reinterpret_cast<uintptr_t>(moved), 0, size) == size / sizeof kMarker;
  std::free(moved);
  if (!didMove || !kept) {
    std::printf("realloc %zu -> %zu: %s\n", size, grown,
                !didMove ? "did not move (fence failed)" : "lost the block's bytes");
    return false;
  }
  return Report("old place after realloc moved it", size, left);
}

bool ShrunkTailIsClean(size_t size, size_t shrunk) {
  void* block = Marked(size);
  Fence();
  const auto address = reinterpret_cast<uintptr_t>(block);
  void* kept = std::realloc(block, shrunk);
  Escape(kept);
  size_t left = 0;
  if (reinterpret_cast<uintptr_t>(kept) == address) {
    // The first words past the new end hold the split-off block's own header.
    const size_t tail = (shrunk + 2 * sizeof kMarker + 15) / 16 * 16;
    left = MarkerWordsLeft(address, tail, size);
  } else {
    left = MarkerWordsLeft(address, 0, size);
  }
  std::free(kept);
  return Report("tail after realloc shrank it", size, left);
}

// Blocks the aligned entry points hand out go back through the same free.
bool AlignedBlockIsClean(const char* how, size_t alignment, size_t size) {
  void* block = nullptr;
  if (how[0] == 'p') {
    if (::posix_memalign(&block, alignment, size) != 0)
      block = nullptr;
  } else if (how[0] == 'a') {
    block = std::aligned_alloc(alignment, size);
  } else {
    block = ::memalign(alignment, size);
  }
  if (block == nullptr || reinterpret_cast<uintptr_t>(block) % alignment != 0) {
    std::printf("%s(%zu, %zu): no aligned block FAIL\n", how, alignment, size);
    return false;
  }
  return FreedBlockIsClean(how, block, size);
}

bool CallocBlockIsClean(size_t count, size_t each) {
  const size_t size = count * each;
  auto* block = static_cast<unsigned char*>(std::calloc(count, each));
  for (size_t at = 0; block != nullptr && at < size; ++at)
    if (block[at] != 0) {
      std::printf("calloc %zu: byte %zu not zero FAIL\n", size, at);
      return false;
    }
  return FreedBlockIsClean("calloc", block, size);
}

// Freed on a thread other than the one that took it (its own per-thread cache).
bool BlockFreedOnAnotherThreadIsClean(size_t size) {
  void* block = Marked(size);
  Fence();
  const auto address = reinterpret_cast<uintptr_t>(block);
  std::thread([block] { std::free(block); }).join();
  return Report("freed on another thread", size, MarkerWordsLeft(address, 0, size));
}

// realloc's edges: none in gives a new block, size 0 frees the block and answers none.
bool ReallocEdgesHold(size_t size) {
  void* fresh = std::realloc(nullptr, size);
  if (fresh == nullptr || ::malloc_usable_size(fresh) < size) {
    std::printf("realloc(none, %zu): no block FAIL\n", size);
    return false;
  }
  Mark(fresh, size);
  Fence();
  const auto address = reinterpret_cast<uintptr_t>(fresh);
  void* none = std::realloc(fresh, 0);
  if (none != nullptr) {
    std::printf("realloc(block, 0) answered a block FAIL\n");
    std::free(none);
    return false;
  }
  return Report("realloc to size 0", size, MarkerWordsLeft(address, 0, size));
}

} // namespace

int main() {
  bool ok = true;
  // Blocks the per-thread cache takes (up to its bound, 1032), then larger and much larger ones.
  for (size_t size : {48, 200, 1000, 1032, 2000, 70000})
    ok &= FreedBlockIsClean("freed", std::malloc(size), size);
  for (auto [size, grown] :
       {std::pair<size_t, size_t>{48, 4000}, {200, 5000}, {1000, 3000}, {2000, 100000}})
    ok &= MovedBlockIsClean(size, grown);
  for (auto [size, shrunk] : {std::pair<size_t, size_t>{1000, 100}, {3000, 200}})
    ok &= ShrunkTailIsClean(size, shrunk);
  for (size_t size : {200, 5000}) {
    ok &= AlignedBlockIsClean("posix_memalign", 64, size);
    ok &= AlignedBlockIsClean("aligned_alloc", 4096, size);
    ok &= AlignedBlockIsClean("memalign", 256, size);
    ok &= CallocBlockIsClean(size / 8, 8);
    ok &= BlockFreedOnAnotherThreadIsClean(size);
    ok &= ReallocEdgesHold(size);
  }
  return ok ? 0 : 1;
}
