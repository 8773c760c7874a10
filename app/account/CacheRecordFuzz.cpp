// Arbitrary machine-list cache records: what reads back is a usable, in-date, non-empty list of
// cached machines.
#include "app/account/MachineList.h"

#include <cstddef>
#include <cstdint>

using namespace Quorvane::Account;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const double now = 1767225600.0;
  auto cached = MachineListCache::DecodeRecord(
      std::string_view(reinterpret_cast<const char*>(data), size), now);
  if (!cached)
    return 0;
  if (cached->machines.empty() || cached->ageSeconds < 0 ||
      cached->ageSeconds > MachineListCache::kMaxAgeSeconds)
    __builtin_trap();
  for (const auto& m : cached->machines)
    if (!m.fromCache || (m.machineUuid.empty() && m.recordId.empty()))
      __builtin_trap();
  (void)MachineListCache::StaleNotice(cached->ageSeconds);
  return 0;
}
