// Arbitrary machine-list answers: decoding never fails, every machine has an identifier, and its
// stored form reads back to the same machine.
#include "app/account/Machine.h"
#include "platform/core/JsonText.h"

#include <cstddef>
#include <cstdint>

using namespace Quorvane;
using namespace Quorvane::Account;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto body = Platform::ParseJson(std::string_view(reinterpret_cast<const char*>(data), size));
  if (body.is_discarded())
    return 0;
  for (const Machine& m : Machine::Machines(body)) {
    if ((m.machineUuid.empty() && m.recordId.empty()) || m.name.empty())
      __builtin_trap();
    auto back = Machine::FromStoredDictionary(m.Dictionary());
    if (!back || !(*back == m))
      __builtin_trap();
  }
  return 0;
}
