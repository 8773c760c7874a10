#pragma once
// What the overlays over a stream picture show, as data: a scene of layers (bottom to top), each
// a list of drawing nodes in points. The scene is a pure function of the session controller's
// published values (OverlayInputs), the window's own facts (size, appearance, full screen, hover,
// the clock) and a text measurer, so every condition, text and place is testable without a
// display; OverlayPainter draws a scene with cairo and pango, OverlayArea puts it over the GL view.
//
// Threads: none of its own; built and read on the main thread.

#include "app/health/NetworkHealthState.h"
#include "app/ui/hud/HudModel.h"
#include "platform/screen/Rect.h"

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace Quorvane::Overlay {

struct Rgba {
  double r = 0, g = 0, b = 0, a = 1;
  bool operator==(const Rgba&) const = default;
};
Rgba Grey(double level, double alpha);
Rgba Hex(uint32_t rgb, double alpha = 1);
Rgba WithAlpha(Rgba colour, double alpha);

using Platform::Rect;

// The system sans (or monospace) at one size and weight; the brand faces are not shipped.
struct Font {
  double size = 13;
  bool medium = false;
  bool mono = false;
  double tracking = 0;
  bool operator==(const Font&) const = default;
};
Font Medium(double size);
Font Regular(double size);

// Sizes of text in points. The real one is pango's (OverlayPainter); tests pass a fixed-pitch fake.
class TextMeasure {
public:
  virtual ~TextMeasure() = default;
  // One line, uncut.
  virtual double Width(const std::string& text, const Font& font) = 0;
  virtual double LineHeight(const Font& font) = 0;
  // Lines needed when wrapped at `maxWidth`.
  virtual int Lines(const std::string& text, const Font& font, double maxWidth) = 0;
};

enum class NodeKind : uint8_t { box, text, image, linearGradient, radialGradient, spinner, bar };
struct GradientStop {
  Rgba colour;
  double at = 0;
  bool operator==(const GradientStop&) const = default;
};

struct Node {
  NodeKind kind = NodeKind::box;
  Rect frame;
  // box: rounded rectangle of `radius` (a capsule has half its height), filled, then stroked
  // inside its edge.
  double radius = 0;
  Rgba fill{0, 0, 0, 0};
  Rgba stroke{0, 0, 0, 0};
  double strokeWidth = 0;
  // text: one line cut at its end unless `wrap`; aligned inside the frame.
  std::string text;
  Font font;
  Rgba colour{1, 1, 1, 1};
  bool wrap = false;
  enum class Align : uint8_t { leading, centre, trailing } align = Align::leading;
  // image: the app's picture named `text`, its alpha filled with `colour`.
  // gradients: from (x0, y0) to (x1, y1); radial: centre (x0, y0), radii r0..r1.
  std::vector<GradientStop> stops;
  double x0 = 0, y0 = 0, x1 = 0, y1 = 0, r0 = 0, r1 = 0;
  // spinner and bar: where the animation stands, 0..1.
  double phase = 0;
  // Drawn clipped to this rectangle (with `clipRadius` corners) when set.
  std::optional<Rect> clip;
  double clipRadius = 0;
  double opacity = 1;
  // A shadow under a box: colour, blur radius and downward offset.
  std::optional<Rgba> shadow;
  double shadowBlur = 0, shadowDy = 0;
  bool operator==(const Node&) const = default;
};

// A place in a layer that takes the pointer: hover and presses go to the overlay, never to the
// machine.
struct HitArea {
  Rect frame;
  std::string action; // "" only hovers (the banner's body, the developer panel)
  bool operator==(const HitArea&) const = default;
};

struct Layer {
  std::string name;
  std::vector<Node> nodes;
  std::vector<HitArea> hits;
  // Who owns the pointer while it is over one of `hits` (see OverlayHover).
  std::string hoverOwner;
  bool operator==(const Layer&) const = default;
};

struct Scene {
  double width = 0, height = 0;
  std::vector<Layer> layers;
  // Something moves (a spinner, the bar, a countdown): the painter keeps the frame clock running.
  bool animating = false;
  const Layer* Find(const std::string& name) const;
  bool operator==(const Scene&) const = default;
};

// The topmost hit area under a point; none lets the event through to the stream view.
struct Hit {
  std::string layer, action, owner;
};
std::optional<Hit> HitTest(const Scene& scene, double x, double y);
// The overlay window's input shape in whole pixels (x, y, w, h): every pixel a hit area touches,
// so no part of a control lets a click through to the machine.
std::vector<std::array<int, 4>> InputShapeRects(const Scene& scene);

// ---- What the session controller publishes, as plain values ----
enum class Connection : uint8_t { disconnected, connecting, connected, reconnecting };
enum class TabPosition : uint8_t { left, center, right };

struct JoinRecord {
  std::string deviceName;
  double deadline = 0; // same clock as WindowFacts::now
  bool operator==(const JoinRecord&) const = default;
};

struct OverlayInputs {
  Connection connection = Connection::disconnected;
  bool useAllScreens = false;
  int perMonitorWindows = 0;
  Hud::HudMode hudMode = Hud::HudMode::off;
  std::optional<Hud::HudFrame> hud;
  std::map<uint8_t, Hud::HudFrame> hudByMonitor;
  std::optional<std::string> clipboardStatus;
  bool desktopReconfiguring = false;
  uint16_t reconfigureReason = 0;
  bool hostRebooting = false;
  int connectionStalledSeconds = 0;
  bool showReconnectOverlay = false;
  std::optional<std::pair<std::string, std::string>> webcamNotice; // title, detail
  uint16_t missingHostAudioDevices = 0;
  bool showNoGpuNotice = false;
  std::optional<std::string> deviceGpuNotice;
  bool showWatermark = false;
  TabPosition menuHintPosition = TabPosition::center;
  std::string reconnectTitle, reconnectDetail;
  bool signingIn = false, awaitingPicture = false, restartReturning = false;
  bool pictureStale = false, networkDelayed = false;
  int pictureStaleSeconds = 0;
  Health::NetworkHealthState health = Health::NetworkHealthState::good;
  std::string linkMediumLabel = "\u2014";
  std::optional<uint16_t> audioNoticeMask;
  std::optional<JoinRecord> joinPrompt, joinChoice, joinWait;
  int connectedDevices = 1;
  std::pair<uint16_t, uint16_t> serverResolution{0, 0};
  uint8_t serverCodec = 0;
  std::string colourFormatLabel;
  uint32_t framesReceived = 0;
  // The USB client's hot-plug prompt (the device's name) while its session is ready.
  std::optional<std::string> usbPlugPrompt;
  std::optional<std::pair<std::string, std::string>> usbNotice; // title, detail
  bool operator==(const OverlayInputs&) const = default;
};

} // namespace Quorvane::Overlay
