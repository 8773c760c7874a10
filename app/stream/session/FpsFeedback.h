#pragma once
// The frame-rate feedback: with "quorvane.fpsFeedback" on, each second it compares what every
// monitor was sent with what it drew (the HUD sampler's newest sample) and lowers the session's
// frame rate toward what the slowest monitor keeps up with, or raises it again in steps once every
// monitor draws all it is sent. The rate never goes above the display's (or the user's fixed) rate
// nor below a floor, and settles a few seconds between changes.
//
// Threads: main thread only (checked in debug builds).

#include "app/stream/session/CommandSession.h"
#include "app/stream/session/HudFeed.h"

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace Quorvane::Platform {
class Clock;
class ScreenProvider;
class Settings;
} // namespace Quorvane::Platform

namespace Quorvane::Stream {

class SettingsController;
namespace Testing {
struct StreamManagerPeer;
}

class FpsFeedback {
public:
  // The lowest rate it asks for.
  static constexpr uint16_t kFloor = 15;
  // Each monitor's arrived and shown rates; none: no valid sample.
  using Delivery = std::optional<std::vector<std::pair<double, double>>>;

  FpsFeedback(Platform::Settings& settings, Platform::Clock& clock, SettingsController& options,
              HudSampler& sampler, Platform::ScreenProvider& screens, CommandSession& session);

  // One second of a connected session.
  void Tick();
  // A session began: the display's rate again, counting from nothing.
  void Reset() { state_ = {}; }
  // The highest rate it may choose (the user's fixed rate, else the screens').
  uint16_t Ceiling() const;
  // The rate was away from its choice for a while (no stream window shown): what was counted
  // before says nothing of what the monitors draw now, and the rate settles again from here.
  void Resume();
  // A rate was sent to the machine (every SET_FPS, with its flags). One the feedback did not
  // choose (the user's, the session start's) replaces the feedback's own figure: a step up from
  // an older choice would otherwise ask for less than what the machine now streams.
  void Sent(uint16_t fps, uint16_t flags);

private:
  friend struct Testing::StreamManagerPeer;
  Delivery SamplerDelivery() const;
  void Set(uint16_t fps, const std::string& reason);
  double NowSeconds() const;

  Platform::Settings& settings_;
  Platform::Clock& clock_;
  SettingsController& options_;
  HudSampler& sampler_;
  Platform::ScreenProvider& screens_;
  CommandSession& session_;
  struct State {
    uint16_t fps = 0; // 0: the display's rate
    double lastChange = 0;
    int laggingTicks = 0, clearTicks = 0;
  } state_;
  // Stands in for the sampler's newest sample in tests (unset: read from the sampler).
  std::function<Delivery()> newestDelivery_;
};

} // namespace Quorvane::Stream
