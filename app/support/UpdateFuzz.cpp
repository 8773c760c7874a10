// The update service's check answer and the witness stores' release block come from the network.
#include "app/support/UpdateCheck.h"

#include <cstddef>
#include <cstdint>
#include <string>

using namespace Quorvane::Support;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string text(reinterpret_cast<const char*>(data), size);
  UpdateServiceConfig config;
  config.currentVersion = "2026-10-15-0001";
  UpdateCheckOutcome out = ParseCheckAnswer(text, config, nullptr);
  if (out.kind == UpdateCheckOutcome::available &&
      (!IsReleaseVersion(out.version) || out.digest.size() != 64))
    __builtin_trap();
  if (auto digest = ReleaseBlockDigest("client-linux", "2026-11-02-0001", text))
    if (digest->size() != 64)
      __builtin_trap();
  return 0;
}
