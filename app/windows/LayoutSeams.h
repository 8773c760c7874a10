#pragma once
// What the layout announcer needs of its neighbours: the session's link and the session
// controller's remembered values (LayoutLink, LayoutState), and the stream windows as the layout
// sees them (StreamSurfaces). The session controller and the stream windows implement them; tests
// use the in-memory forms in LayoutFakes.h.
//
// Threads: main thread only.

#include "app/stream/session/Published.h"
#include "platform/screen/ScreenProvider.h"
#include "wire/StreamMessages.h"

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace Quorvane::Windows {

class LayoutLink {
public:
  virtual ~LayoutLink() = default;
  virtual bool Connected() const = 0;
  virtual bool HasTransport() const = 0;
  // Each is skipped silently without a transport.
  virtual void SendCommand(uint16_t command, uint16_t p1, uint16_t p2, uint16_t p3) = 0;
  virtual void SendMonitorLayout(const std::vector<Stream::QuorvaneMonitorDesc>& monitors) = 0;
};

// The remembered values the session controller also reads and empties (on path restore, at the
// session's timers and when no picture came): references into the controller's own fields.
struct LayoutState {
  std::string& lastSentMonitorSig;
  std::optional<uint16_t>& dpiAllHeads;
  std::map<uint8_t, uint16_t>& dpiByMon;
  Stream::Published<std::pair<uint16_t, uint16_t>>& requestedResolution;
  std::optional<uint16_t>& displayRefreshOverride;
  Stream::Published<uint16_t>& targetFPS;
  bool& pendingInitialLayout;
  bool& useAllScreens;
  // The user's retina option: off, every head is announced at 100.
  bool& retinaEnabled;
};

// Storage for a LayoutState where no controller owns the fields (tests, tools).
struct LayoutFields {
  std::string lastSentMonitorSig;
  std::optional<uint16_t> dpiAllHeads;
  std::map<uint8_t, uint16_t> dpiByMon;
  Stream::Published<std::pair<uint16_t, uint16_t>> requestedResolution{{1920, 1080}};
  std::optional<uint16_t> displayRefreshOverride;
  Stream::Published<uint16_t> targetFPS = 60;
  bool pendingInitialLayout = false;
  bool useAllScreens = false;
  bool retinaEnabled = true;
  LayoutState State() {
    return {lastSentMonitorSig,
            dpiAllHeads,
            dpiByMon,
            requestedResolution,
            displayRefreshOverride,
            targetFPS,
            pendingInitialLayout,
            useAllScreens,
            retinaEnabled};
  }
};

struct PixelSize {
  double width = 0, height = 0;
  bool operator==(const PixelSize&) const = default;
};

// One per-monitor window as the layout sees it.
struct HeadFacts {
  uint8_t monitorId = 0;
  bool hasView = true;                    // the window holds its stream view
  PixelSize drawable;                     // the view's drawable, pixels
  std::optional<Platform::Screen> screen; // the window's screen; none when unknown
  double windowScale = 1;
  bool miniaturised = false;
  bool kioskFullscreen = false;
};

class StreamSurfaces {
public:
  virtual ~StreamSurfaces() = default;
  // The main stream view's drawable, read under its renderer's lock; none without one.
  virtual std::optional<PixelSize> MainViewSize() = 0;
  // The stream window's usable screen area in pixels (window scale × screen frame); none when no
  // window or screen is known.
  virtual std::optional<PixelSize> StreamScreenPixelSize() = 0;
  virtual bool MainWindowMiniaturised() = 0;
  // The per-monitor windows in ascending monitor id.
  virtual std::vector<HeadFacts> Heads() = 0;
  // Input maps the pointer over these windows onto the given descriptors.
  virtual void SetMultiMonitor(const std::vector<HeadFacts>& heads,
                               const std::vector<Stream::QuorvaneMonitorDesc>& monitors) = 0;
};

} // namespace Quorvane::Windows
