/*
 * Sends are recorded only while transport is true, so a send without one leaves no entry. The
 * connection flag is separate, so a test can have a connected link that still drops what it is
 * given. The surfaces hand back their fields as they stand and derive nothing.
 */
#pragma once
// In-memory forms of the layout's seams for tests: a link that records what it was asked to send
// and stream surfaces whose facts a test sets.
//
// Threads: main thread only.

#include "app/windows/LayoutSeams.h"

#include <array>
#include <vector>

namespace Quorvane::Windows {

class RecordingLayoutLink final : public LayoutLink {
public:
  bool isConnected = true;
  bool transport = true;
  std::vector<std::array<uint16_t, 4>> commands;
  std::vector<std::vector<Stream::QuorvaneMonitorDesc>> layouts;

  bool Connected() const override { return isConnected; }
  bool HasTransport() const override { return transport; }
  void SendCommand(uint16_t c, uint16_t p1, uint16_t p2, uint16_t p3) override {
    if (transport)
      commands.push_back({c, p1, p2, p3});
  }
  void SendMonitorLayout(const std::vector<Stream::QuorvaneMonitorDesc>& monitors) override {
    if (transport)
      layouts.push_back(monitors);
  }
  // Entries keep their send order, so back() on the result is the latest. Each is {command, p1,
  // p2, p3}, and the match is on the first element alone.
  std::vector<std::array<uint16_t, 4>> CommandsNumbered(uint16_t c) const {
    std::vector<std::array<uint16_t, 4>> out;
    for (const auto& cmd : commands)
      if (cmd[0] == c)
        out.push_back(cmd);
    return out;
  }
};

class FakeStreamSurfaces final : public StreamSurfaces {
public:
  std::optional<PixelSize> mainView;
  std::optional<PixelSize> screenPixels;
  bool mainMiniaturised = false;
  std::vector<HeadFacts> headList;
  std::vector<std::vector<Stream::QuorvaneMonitorDesc>> multiMonitorCalls;

  std::optional<PixelSize> MainViewSize() override { return mainView; }
  std::optional<PixelSize> StreamScreenPixelSize() override { return screenPixels; }
  bool MainWindowMiniaturised() override { return mainMiniaturised; }
  std::vector<HeadFacts> Heads() override { return headList; }
  // Keeps only the descriptors; a test can count the calls and read the layouts, but not the
  // windows passed.
  void SetMultiMonitor(const std::vector<HeadFacts>&,
                       const std::vector<Stream::QuorvaneMonitorDesc>& monitors) override {
    multiMonitorCalls.push_back(monitors);
  }
};

} // namespace Quorvane::Windows
