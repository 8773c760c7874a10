// Arbitrary bearer tokens: the expiry reader never fails and gives only finite times.
#include "app/account/Session.h"

#include <cmath>
#include <cstddef>
#include <cstdint>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto expiry =
      Quorvane::Account::TokenExpiry(std::string_view(reinterpret_cast<const char*>(data), size));
  if (expiry && !std::isfinite(*expiry))
    __builtin_trap();
  return 0;
}
