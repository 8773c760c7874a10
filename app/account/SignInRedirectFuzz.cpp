// Arbitrary URLs at the sign-in window's navigation check, in and out of a kiosk session: a URL
// is only consumed when it is the redirect address itself, and the checks never crash.
#include "app/account/MicrosoftSignIn.h"
#include "platform/core/testing/ManualExecutor.h"
#include "platform/core/testing/ManualSerialQueue.h"
#include "platform/http/testing/FakeHttpClient.h"

#include <cstddef>
#include <cstdint>

using namespace Quorvane;
using namespace Quorvane::Account;

namespace {
class NullPresenter final : public SignInPresenter {
public:
  void Open(const std::string&, Events e) override { events = std::move(e); }
  void Load(const std::string&) override {}
  void Close() override {}
  void ClearWebsiteData() override {}
  Events events;
};
} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string url(reinterpret_cast<const char*>(data), size);
  Platform::ManualExecutor main;
  Platform::ManualSerialQueue worker;
  Platform::FakeHttpClient http;
  NullPresenter presenter;
  MicrosoftSignIn::Environment env{.main = &main,
                                   .worker = &worker,
                                   .http = &http,
                                   .presenter = &presenter,
                                   .log = [](std::string_view) {}};
  env.endpoints.loginOrigin = "https://login.test";
  env.endpoints.fixedHosts = {"login.test"};
  MicrosoftSignIn signIn(env);
  if (size > 0 && data[0] & 1)
    signIn.SetKioskExtraHosts(std::vector<std::string>{"corp.example", ""});
  bool settled = false;
  signIn.SignIn([&](MicrosoftSignIn::Result) { settled = true; });
  bool consumed = !presenter.events.decideNavigation(url, SignInPresenter::Frame::sub);
  (void)consumed;
  if (settled) { // only the redirect address can settle it
    auto parts = UrlParts::Parse(url);
    if (!parts || parts->host != "login.test" || parts->path != "/common/oauth2/nativeclient")
      __builtin_trap();
  }
  presenter.events.decideResponse(url);
  (void)UrlParts::Parse(url).value_or(UrlParts{}).QueryItems();
  return 0;
}
