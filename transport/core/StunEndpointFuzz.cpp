#include <cstdint>
#include <string>

#include "transport/core/FlatHandles.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string text(reinterpret_cast<const char*>(data), size);
  auto ep = Quorvane::Transport::SplitStunEndpoint(text);
  // The host never keeps a scheme separator it was told to drop, nor a path.
  if (ep.host.find('/') != std::string::npos)
    __builtin_trap();
  return 0;
}
