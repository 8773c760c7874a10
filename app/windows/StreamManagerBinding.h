#pragma once
// The session as the layout and windows see it: the remembered layout values of its layout record
// and settings controller bound by reference (so the session's own resets on path restore, at its
// timers and when no picture came reach the announcer), and the controller's link.
//
// For the app entry: LayoutState state = BindLayoutState(features.layout, features.options); a
// StreamManagerLayoutLink over the session controller is the LayoutLink of StreamWindows.
//
// Threads: main thread only.

#include "app/stream/session/StreamManager.h"
#include "app/windows/LayoutSeams.h"

#include <memory>

namespace Quorvane::Windows {

LayoutState BindLayoutState(Stream::SessionLayout& layout, Stream::SettingsController& options);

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
