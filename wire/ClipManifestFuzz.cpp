// Arbitrary manifests: the reader must refuse or return names that are safe file names.
#include "wire/ClipManifest.h"

#include <cstddef>
#include <cstdint>
#include <set>

using Quorvane::Stream::ClipManifest;

// Checks what a successful Decode promises, folding names with the same helper that UniquifyNames
// compares by. A refused manifest is a valid outcome; a name that breaks a rule traps, which makes
// the fuzzer report the input.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto entries = ClipManifest::Decode(std::span<const uint8_t>(data, size));
  if (!entries)
    return 0;
  std::set<std::string> seen;
  for (const auto& e : *entries) {
    auto upper = ClipManifest::AsciiUppercased(
        {reinterpret_cast<const uint8_t*>(e.name.data()), e.name.size()});
    bool unique = seen.insert(std::string(upper.begin(), upper.end())).second;
    if (!unique || e.name.empty() || e.name.size() > ClipManifest::kMaxNameBytes ||
        e.name.find('/') != std::string::npos || e.name == "." || e.name == "..")
      __builtin_trap();
  }
  return 0;
}
