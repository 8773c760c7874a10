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
// Gives the same stored reply to every command, whatever was asked, and calls done inside Send.
// The helper's answer therefore never waits on a queue.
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
  // Input that is not valid JSON becomes an empty optional, so the fuzzer also covers a command
  // that gets no reply value.
  OneReply helper(value.is_discarded() ? std::nullopt : std::optional<nlohmann::json>(value));
  Platform::ManualExecutor main;
  Platform::ManualSerialQueue worker;
  Platform::MemorySettings settings;
  Platform::MemoryCredentialStore credentials;
  Platform::FakeHttpClient http;
  const ApiClient::Environment api{
      .http = &http, .clock = &main.Clock(), .log = [](std::string_view) {}};
  // Declared before the store, which is given a raw pointer to it. Locals are destroyed in reverse
  // order, so the store handle is released first.
  auto branding = BrandingStore::Create({.main = &main,
                                         .worker = &worker,
                                         .settings = &settings,
                                         .api = api,
                                         .isKioskSession = [] { return false; },
                                         .log = [](std::string_view) {}});
  // The kiosk predicates and helperInstalled all return true, and there is no current session.
  auto store = ClientViewStore::Create(
      {.main = &main,
       .worker = &worker,
       .settings = &settings,
       .credentials = &credentials,
       .api = api,
       .currentSession = [] { return std::optional<QuorvaneSession>(); },
       .streamLive = [] { return false; },
       .helper = &helper,
       .helperInstalled = [] { return true; },
       .isKioskUser = [] { return true; },
       .isKioskShell = [] { return true; },
       .setLockdown = [](bool) {},
       .setSignInExtraHosts = [](std::optional<std::vector<std::string>>) {},
       .applyMenuTab = [](const std::optional<nlohmann::json>&) {},
       .branding = branding.get(),
       .log = [](std::string_view) {}});
  // Counts callbacks across all five operations below.
  int answers = 0;
  store->BeginPairing([&](KioskPairingStart s) {
    ++answers;
    // A start must carry a code or an error; having neither traps.
    if (!s.code && !s.error)
      __builtin_trap();
  });
  store->CheckPairing("c", [&](KioskPairingCheck c) {
    ++answers;
    // Being paired and carrying an error exclude each other.
    if (c.paired && c.error)
      __builtin_trap();
  });
  store->EnterMaintenance("p", [&](bool ok, std::optional<std::string> e) {
    ++answers;
    // Equality here means success with an error or failure without one, and both trap.
    if (ok == e.has_value())
      __builtin_trap();
  });
  store->RestartNow([&](bool) { ++answers; });
  store->RefreshHelperStatus([&] { ++answers; });
  (void)store->KioskStatus().dump();
  // Nothing above runs main or worker, so all five answers must arrive during the calls
  // themselves.
  if (answers != 5)
    __builtin_trap();
  return 0;
}
