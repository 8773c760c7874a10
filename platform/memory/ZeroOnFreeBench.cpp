// What zero-on-free costs a block's life (taken, written once, freed), against the C library
// alone, the C library's own fill alone (M_PERTURB, which the program used before: it fills as a
// block is taken and as it is freed, and skips the cached small blocks), and the mix of both
// (small blocks zeroed here, larger ones filled by the C library). Each case writes the whole
// block, as its user would, so the figures differ by what taking and freeing cost.
#include <benchmark/benchmark.h>

#include <cstring>
#include <malloc.h>
#include <string.h>

extern "C" {
void* __libc_malloc(size_t size);
void __libc_free(void* block);
}

namespace {

constexpr size_t kCachedBlockBound = 1032; // the C library's per-thread cache, by default

void SetLibraryFill(bool on) {
  ::mallopt(M_PERTURB, on ? 0xa5 : 0);
}

template <class Take, class Give> void BlockLife(benchmark::State& state, Take take, Give give) {
  const auto size = static_cast<size_t>(state.range(0));
  for (auto _ : state) {
    void* block = take(size);
    std::memset(block, 0x5e, size);
    benchmark::DoNotOptimize(block);
    give(block);
  }
  state.SetItemsProcessed(state.iterations());
}

// The program as linked.
void BM_ZeroOnFree(benchmark::State& state) {
  SetLibraryFill(false);
  BlockLife(state, ::malloc, ::free);
}

void BM_LibraryAlone(benchmark::State& state) {
  SetLibraryFill(false);
  BlockLife(state, __libc_malloc, __libc_free);
}

void BM_LibraryFillAlone(benchmark::State& state) {
  SetLibraryFill(true);
  BlockLife(state, __libc_malloc, __libc_free);
  SetLibraryFill(false);
}

// The other way considered: only the blocks the cache takes zeroed here, the rest left to the
// C library's fill.
void BM_SmallZeroedLargeFilled(benchmark::State& state) {
  SetLibraryFill(true);
  BlockLife(state, __libc_malloc, [](void* block) {
    const size_t size = ::malloc_usable_size(block);
    if (size <= kCachedBlockBound)
      ::explicit_bzero(block, size);
    __libc_free(block);
  });
  SetLibraryFill(false);
}

void Sizes(benchmark::internal::Benchmark* b) {
  for (long size : {48L, 200L, 1000L, 2000L, 70000L, 1L << 20, 8L << 20})
    b->Arg(size);
}

BENCHMARK(BM_LibraryAlone)->Apply(Sizes);
BENCHMARK(BM_LibraryFillAlone)->Apply(Sizes);
BENCHMARK(BM_ZeroOnFree)->Apply(Sizes);
BENCHMARK(BM_SmallZeroedLargeFilled)->Apply(Sizes);

} // namespace

BENCHMARK_MAIN();
