// Arbitrary auth service answers (the first two bytes pick the status) to the identity exchange,
// the link request and the link poll: a sign-in that succeeds always carries a token, and a
// failure always has words for the user.
#include "app/account/AuthSystemClient.h"
#include "platform/core/testing/FakeClock.h"
#include "platform/http/testing/FakeHttpClient.h"

#include <cstddef>
#include <cstdint>

using namespace Quorvane;
using namespace Quorvane::Account;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2)
    return 0;
  int status = 100 + (data[0] << 8 | data[1]) % 500;
  std::string body(reinterpret_cast<const char*>(data + 2), size - 2);
  Platform::FakeHttpClient http;
  auto reply = [status, body](const Platform::HttpRequest&) {
    return Platform::FakeHttpClient::Reply(status, body);
  };
  http.Route("POST", "https://auth.test/api/auth/microsoft", reply);
  http.Route("POST", "https://auth.test/api/auth/request", reply);
  http.Route("GET", "https://auth.test/api/auth/token/t", reply);
  Platform::FakeClock clock;
  AuthSystemClient client("https://auth.test", http, clock, [](std::string_view) {});

  auto signIn = client.SignInMicrosoft({"id", "a@b", "A", WipedString("tok")});
  if (auto* session = std::get_if<QuorvaneSession>(&signIn)) {
    if (session->accessToken.empty() || !session->user.is_object() || status < 200 || status > 299)
      __builtin_trap();
  } else if (std::get<AuthSystemError>(signIn).Description().empty()) {
    __builtin_trap();
  }
  auto link = client.RequestMagicLink("a@b");
  if (auto* error = std::get_if<AuthSystemError>(&link); error && error->Description().empty())
    __builtin_trap();
  auto poll = client.PollMagicLink("t");
  if (poll.state == MagicLinkStatus::State::authenticated &&
      (!poll.session || poll.session->accessToken.empty() || status != 200))
    __builtin_trap();
  if (poll.state == MagicLinkStatus::State::error && poll.error.empty())
    __builtin_trap();
  return 0;
}
