/*
 * Feeds arbitrary bytes to the token parser and aborts if the extracted tenant is longer than the
 * input.
 */
#include "transport/trust/TokenTenant.h"

#include <cstdlib>

using namespace Quorvane::Transport::Trust;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view token(reinterpret_cast<const char*>(data), size);
  std::string tenant = TenantIdFromSessionToken(token);
  if (tenant.size() > size)
    std::abort();
  TenantDiffers(tenant, token, true);
  return 0;
}
