// Page arguments come from the product page and replies from the helper socket: neither may
// crash the terminal operations, and no reply may carry the unlock token to the page.
// Input: JSON {"ops": [[op, args], ...], "replies": [helper replies, answered in turn]}.
#include "app/kiosk/TerminalSettings.h"

#include <cstddef>
#include <cstdint>

namespace {

using namespace Quorvane::Kiosk;
using nlohmann::json;

struct ScriptedHelper : HelperChannel {
  json replies;
  size_t next = 0;
  void Send(json, double, Done done) override {
    if (replies.is_array() && next < replies.size())
      done(replies[next++]);
    else
      done(std::nullopt);
  }
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto input = json::parse(data, data + size, nullptr, false);
  if (!input.is_object())
    return 0;
  ScriptedHelper helper;
  helper.replies = input.value("replies", json::array());
  if (helper.replies.is_array())
    for (const auto& reply : helper.replies)
      (void)ParseHelperStatus(reply);
  Quorvane::Platform::FakeClock clock;
  TerminalSettings::Environment env;
  env.clock = &clock;
  env.helper = &helper;
  env.kioskGate = [] { return true; };
  env.knownZone = [](const std::string& zone) { return zone == "UTC"; };
  auto settings = std::make_shared<TerminalSettings>(std::move(env));
  auto ops = input.value("ops", json::array());
  if (!ops.is_array())
    return 0;
  for (const auto& call : ops) {
    if (!call.is_array() || call.size() != 2 || !call[0].is_string())
      continue;
    settings->Handle(call[0].get<std::string>(), call[1], [](std::optional<json> reply) {
      if (reply && reply->is_object() && reply->contains("unlockToken") &&
          !reply->value("ok", false))
        __builtin_trap();
    });
    auto left = settings->UnlockSecondsLeft();
    if (left < 0 || left > 600)
      __builtin_trap();
  }
  return 0;
}
