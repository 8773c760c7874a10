#pragma once
// A steady session for HUD tests: each step is one second later and the stream counters grow by
// the rates set, so every figure starts healthy and a test changes only what it examines.

#include "app/ui/hud/HudSampler.h"

#include <cstdlib>
#include <ctime>
#include <functional>

namespace Quorvane::Hud::Testing {

inline void UseUtc() {
  setenv("TZ", "UTC", 1);
  tzset();
}

inline constexpr double kStartWall = 1767225600.0; // 2026-01-01 00:00:00 UTC

struct Feed {
  HudInput input;
  double fps = 60;      // frames arrived, decoded and drawn per second per stream
  double drawnFps = -1; // drawn per second when set
  int streams = 1;
  std::function<void(HudInput&)> each; // runs before every push
  bool freshStats = true;              // the host's statistics arrive with every push

  Feed() {
    input.connected = true;
    input.wall = kStartWall;
    input.now = 100;
    input.hostEncFps = 60;
    input.linkRttMs = 20;
    input.pathRttMs = 20;
    input.pathMinRttMs = 20;
    input.serverW = 1920;
    input.serverH = 1080;
    input.monitorCount = 1;
    input.transport = "Direct";
    input.receivedBps = 8'000'000;
    for (int i = 0; i < streams; ++i)
      input.streams[static_cast<uint8_t>(i)].decodeTimeMs = 5;
  }
  void SetStreams(int count) {
    streams = count;
    input.streams.clear();
    for (int i = 0; i < count; ++i)
      input.streams[static_cast<uint8_t>(i)].decodeTimeMs = 5;
  }
  void Step(HudSampler& sampler) {
    for (auto& [id, c] : input.streams) {
      const auto f = static_cast<uint64_t>(fps);
      c.arrived += f;
      c.decoded += f;
      c.drawn += drawnFps >= 0 ? static_cast<uint64_t>(drawnFps) : f;
      c.arrivedBytes += 1'000'000;
    }
    if (each)
      each(input);
    input.now += 1;
    input.wall += 1;
    if (freshStats)
      input.hostStatsDate = input.wall;
    sampler.Push(input);
  }
  void Steps(HudSampler& sampler, int count) {
    for (int i = 0; i < count; ++i)
      Step(sampler);
  }
};

} // namespace Quorvane::Hud::Testing
