// Arbitrary stored session blobs: a decoded session encodes and decodes to itself.
#include "app/account/Session.h"

#include <cstddef>
#include <cstdint>

using namespace Quorvane::Account;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto session =
      QuorvaneSession::Decode(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!session)
    return 0;
  if (session->accessToken.empty() || session->UserKey().empty())
    __builtin_trap();
  (void)session->IsExpired(1767225600.0);
  (void)session->Email();
  auto blob = session->Encode();
  if (!blob)
    __builtin_trap(); // everything decoded from JSON is valid UTF-8
  auto again = QuorvaneSession::Decode(*blob);
  if (!again || again->accessToken != session->accessToken || again->user != session->user ||
      again->tenant != session->tenant || again->provider != session->provider)
    __builtin_trap();
  return 0;
}
