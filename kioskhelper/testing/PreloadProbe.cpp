// Test-only: a library another account loads into the application with LD_PRELOAD. It leaves a
// mark where QV_PRELOAD_MARK says, so a test knows foreign code really ran inside the trusted
// executable when the helper judged the caller.
#include <cstdio>
#include <cstdlib>

namespace {

__attribute__((constructor)) void MarkLoaded() {
  const char* path = std::getenv("QV_PRELOAD_MARK");
  if (!path)
    return;
  if (FILE* file = std::fopen(path, "w")) {
    std::fputs("loaded\n", file);
    std::fclose(file);
  }
}

} // namespace
