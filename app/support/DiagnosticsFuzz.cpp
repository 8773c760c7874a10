// Everything the diagnostics read from the network: the endpoint list, health page bodies, relay
// echo replies and STUN responses. The first byte picks the parser.
#include "app/support/EndpointDiagnostics.h"

#include <cstddef>
#include <cstdint>
#include <string>

using namespace Quorvane::Support::EndpointDiagnostics;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0)
    return 0;
  std::string rest(reinterpret_cast<const char*>(data + 1), size - 1);
  const uint8_t txid[12] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};
  switch (data[0] % 4) {
  case 0:
    if (auto list = ParseList(rest)) {
      for (const auto& e : list->https)
        if (e.url.rfind("https://", 0) != 0)
          __builtin_trap();
      for (const auto& e : list->relays)
        if (e.port == 0 || e.host.empty())
          __builtin_trap();
    }
    break;
  case 1:
    (void)RendezvousRow({"id", "label", "https://x"}, {200, rest, 1, std::nullopt});
    break;
  case 2:
    if (AcceptRelayEcho(rest, 0))
      (void)RelayRow({"r", "R", "h", 1}, {Exchange::reply, rest, 1, ""});
    break;
  case 3:
    (void)ParseStunReply(rest, txid);
    (void)StunRow({"s", "S", "h", 1}, {Exchange::reply, rest, 1, ""}, txid);
    break;
  }
  return 0;
}
