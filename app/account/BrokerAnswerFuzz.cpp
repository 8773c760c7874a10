// Arbitrary broker answers (the first two bytes pick the status): every result is either a
// complete grant or a refusal with a code and a message.
#include "app/account/SessionTokenClient.h"

#include <cstddef>
#include <cstdint>

using namespace Quorvane::Account;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2)
    return 0;
  ApiClient::Result answer;
  answer.answered = true;
  answer.status = 100 + (data[0] << 8 | data[1]) % 500;
  answer.data.assign(reinterpret_cast<const char*>(data + 2), size - 2);
  auto r = SessionTokenClient::Interpret(answer, "0123456789abcdef0123456789abcdef",
                                         [](std::string_view) {});
  if (r.ok) {
    if (r.token.empty() || r.rendezvousUrls.empty() || !r.errorCode.empty())
      __builtin_trap();
    for (const auto& url : r.rendezvousUrls)
      if (url.empty() || url.find('\n') != std::string::npos)
        __builtin_trap();
    if (r.expiresAt && !(*r.expiresAt > 0))
      __builtin_trap();
  } else if (r.errorCode.empty() || r.message.empty() || !r.token.empty() ||
             (r.errorCode != "internal" && !SessionTokenClient::IsKnownCode(r.errorCode))) {
    __builtin_trap();
  }
  return 0;
}
