// Page arguments come from the product page and replies from the helper socket: neither may
// crash the terminal operations, and no reply may carry the unlock token to the page.
// Input: JSON {"ops": [[op, args], ...], "replies": [helper replies, answered in turn]}.
#include "app/kiosk/TerminalAudio.h"
#include "app/kiosk/TerminalDisplays.h"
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

// Two outputs and an input, enough for every branch of the sound request.
struct ScriptedAudio : AudioSystem {
  std::vector<AudioDeviceInfo> Devices(bool output) override {
    if (output)
      return {{"a", "A"}, {"b", ""}};
    return {{"mic", "Mic"}};
  }
  std::optional<std::string> DefaultDevice(bool output) override { return output ? "a" : "mic"; }
  bool SetDefaultDevice(bool, const std::string&) override { return true; }
  std::vector<double> ChannelVolumes(const std::string& o) override {
    return o == "a" ? std::vector<double>{0.5, 0.25} : std::vector<double>{};
  }
  bool SetVolume(const std::string&, double fraction) override {
    if (!(fraction >= 0 && fraction <= 1))
      __builtin_trap();
    return true;
  }
  std::optional<bool> Muted(const std::string&) override { return false; }
  bool SetMuted(const std::string&, bool) override { return true; }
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
  ScriptedAudio audio;
  for (const auto& call : ops) {
    if (!call.is_array() || call.size() != 2 || !call[0].is_string())
      continue;
    // The page's display and sound arguments, whatever the gate says.
    if (call[1].is_array())
      for (const auto& arg : call[1]) {
        (void)DisplayIdFrom(arg);
        (void)SetAudio(audio, arg, {});
      }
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
