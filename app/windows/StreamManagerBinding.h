#pragma once
// The session controller as the layout and windows see it: its remembered layout values bound by
// reference (so its own resets on path restore, at the session's timers and when no picture came
// reach the announcer), and its link.
//
// For the app entry: LayoutState state = BindLayoutState(*manager); a StreamManagerLayoutLink
// over the same manager is the LayoutLink of StreamWindows.
//
// Threads: main thread only.

#include "app/stream/session/StreamManager.h"
#include "app/windows/LayoutSeams.h"

#include <memory>

namespace Quorvane::Windows {

LayoutState BindLayoutState(Stream::StreamManager& manager);

class StreamManagerLayoutLink final : public LayoutLink {
public:
  explicit StreamManagerLayoutLink(std::weak_ptr<Stream::StreamManager> manager)
      : manager_(std::move(manager)) {}
  bool Connected() const override;
  bool HasTransport() const override;
  void SendCommand(uint16_t command, uint16_t p1, uint16_t p2, uint16_t p3) override;
  void SendMonitorLayout(const std::vector<Stream::QuorvaneMonitorDesc>& monitors) override;

private:
  std::weak_ptr<Stream::StreamManager> manager_;
};

} // namespace Quorvane::Windows
