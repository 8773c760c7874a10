// free and realloc in front of the C library's: every block is zeroed before it goes back.
#include "platform/memory/ZeroOnFree.h"

#include <cstdlib>
#include <cstring>
#include <malloc.h>
#include <string.h>

// The C library's own entry points, exported by glibc for exactly this use.
extern "C" {
void* __libc_malloc(size_t size);
void __libc_free(void* block);
void* __libc_realloc(void* block, size_t size);
}

namespace Quorvane::Platform {

void ZeroOnFree::Free(void* block) {
  if (block == nullptr)
    return;
  ::explicit_bzero(block, ::malloc_usable_size(block));
  __libc_free(block);
}

void* ZeroOnFree::Realloc(void* block, size_t size) {
  if (block == nullptr)
    return __libc_malloc(size);
  if (size == 0) { // the C library frees the block and answers none
    Free(block);
    return nullptr;
  }
  const size_t have = ::malloc_usable_size(block);
  if (size <= have) {
    // Shrinking in place splits the tail off as a free block of its own.
    ::explicit_bzero(static_cast<char*>(block) + size, have - size);
    return __libc_realloc(block, size);
  }
  void* moved = __libc_malloc(size);
  if (moved == nullptr)
    return nullptr; // the old block stays the caller's, as realloc leaves it
  std::memcpy(moved, block, have);
  Free(block);
  return moved;
}

} // namespace Quorvane::Platform

// Exported so that the shared libraries' calls reach them too, whatever the build's visibility.
extern "C" __attribute__((visibility("default"))) void free(void* block) noexcept {
  Quorvane::Platform::ZeroOnFree::Free(block);
}

extern "C" __attribute__((visibility("default"))) void* realloc(void* block, size_t size) noexcept {
  return Quorvane::Platform::ZeroOnFree::Realloc(block, size);
}
