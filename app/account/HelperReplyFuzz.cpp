// Arbitrary kiosk helper replies to every command the client view store sends: each operation
// answers exactly once, and a failure always carries an error word.
#include "app/account/BrandingStore.h"
#include "app/account/ClientViewStore.h"
#include "platform/core/JsonText.h"
#include "platform/core/testing/ManualExecutor.h"
#include "platform/core/testing/ManualSerialQueue.h"
#include "platform/credentials/CredentialStore.h"
#include "platform/http/testing/FakeHttpClient.h"

#include <cstddef>
#include <cstdint>

using namespace Quorvane;
using namespace Quorvane::Account;

namespace {
class OneReply final : public Kiosk::HelperChannel {
public:
  explicit OneReply(std::optional<nlohmann::json> reply) : reply_(std::move(reply)) {}
  void Send(nlohmann::json, double, Done done) override { done(reply_); }

private:
  std::optional<nlohmann::json> reply_;
};
} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto value = Platform::ParseJson(std::string_view(reinterpret_cast<const char*>(data), size));
  OneReply helper(value.is_discarded() ? std::nullopt : std::optional<nlohmann::json>(value));
  Platform::ManualExecutor main;
  Platform::ManualSerialQueue worker;
  Platform::MemorySettings settings;
  Platform::MemoryCredentialStore credentials;
  Platform::FakeHttpClient http;
  ClientViewStore::Environment env;
  env.main = &main;
  env.worker = &worker;
  env.settings = &settings;
  env.credentials = &credentials;
  env.api.http = &http;
  env.api.clock = &main.Clock();
  env.api.log = [](std::string_view) {};
  env.helper = &helper;
  env.helperInstalled = [] { return true; };
  env.isKioskUser = [] { return true; };
  env.isKioskShell = [] { return true; };
  env.currentSession = [] { return std::optional<QuorvaneSession>(); };
  env.streamLive = [] { return false; };
  env.setLockdown = [](bool) {};
  env.setSignInExtraHosts = [](std::optional<std::vector<std::string>>) {};
  env.applyMenuTab = [](const std::optional<nlohmann::json>&) {};
  BrandingStore::Environment brandingEnv;
  brandingEnv.main = &main;
  brandingEnv.worker = &worker;
  brandingEnv.settings = &settings;
  brandingEnv.api = env.api;
  brandingEnv.isKioskSession = [] { return false; };
  brandingEnv.log = [](std::string_view) {};
  auto branding = BrandingStore::Create(std::move(brandingEnv));
  env.branding = branding.get();
  env.log = [](std::string_view) {};
  auto store = ClientViewStore::Create(std::move(env));
  int answers = 0;
  store->BeginPairing([&](KioskPairingStart s) {
    ++answers;
    if (!s.code && !s.error)
      __builtin_trap();
  });
  store->CheckPairing("c", [&](KioskPairingCheck c) {
    ++answers;
    if (c.paired && c.error)
      __builtin_trap();
  });
  store->EnterMaintenance("p", [&](bool ok, std::optional<std::string> e) {
    ++answers;
    if (ok == e.has_value())
      __builtin_trap();
  });
  store->RestartNow([&](bool) { ++answers; });
  store->RefreshHelperStatus([&] { ++answers; });
  (void)store->KioskStatus().dump();
  if (answers != 5)
    __builtin_trap();
  return 0;
}
