#pragma once
// The overlay layers of the main stream window and of each per-monitor window, and the pieces
// they are made of (status pills, notices, the audio banner, the join cards and badge, the
// connecting card, the HUD panels, the menu tab and the watermark). Each builder is a pure
// function of the published values and the window's facts.
//
// Threads: none of its own.

#include "app/ui/overlay/MenuHint.h"
#include "app/ui/overlay/OverlayScene.h"

namespace Quorvane::Overlay {

// The window's own facts.
struct WindowFacts {
  double width = 0, height = 0;
  bool darkAppearance = true;
  // Kiosk full screen and the revealed menu strip (the main window's tab only).
  bool isFullscreen = false, menuRevealed = false;
  // Monotonic seconds, the clock of the join deadlines.
  double now = 0;
  // Seconds of the animation clock (bar and spinner phases).
  double animationTime = 0;
  // The main screen's top safe-area inset; none without a main screen.
  std::optional<double> screenTopInset = 0.0;
  // The action or hover owner under the pointer, and the action held down.
  std::string hovered, pressed;
  bool tabHovered = false, tabDark = false;
  // Where the timed changes stand (OverlayMotion), 0..1; none shows the end state at once.
  std::optional<double> tabHoverMix, tabDarkMix, reconfigureMix;
  MenuHintStyle tabStyle;
  bool hasLogo = true;
  double logoAspect = 76 / 16.862278511476788;
  // The developer panel's scroll offset (points from the top).
  double devScroll = 0;
  bool operator==(const WindowFacts&) const = default;
};

// Names of the layers and the hover owners and actions they use.
namespace Names {
inline constexpr const char* kCancelReconnect = "cancelReconnect";
inline constexpr const char* kAudioReclaim = "audioReclaim";
inline constexpr const char* kAudioClose = "audioClose";
inline constexpr const char* kJoinPrimary = "joinPrimary";
inline constexpr const char* kJoinSecondary = "joinSecondary";
inline constexpr const char* kMenuTab = "menuTab";
inline constexpr const char* kUsbConnect = "usbConnect";
inline constexpr const char* kUsbNotNow = "usbNotNow";
inline constexpr const char* kOwnerUsb = "usbBanner";
inline constexpr const char* kOwnerBanner = "audioBanner";
inline constexpr const char* kOwnerHud = "developerPanel";
inline constexpr const char* kOwnerTab = "menuTab";
inline constexpr const char* kOwnerJoin = "joinCard";
inline constexpr const char* kOwnerReconnect = "reconnect";
} // namespace Names

// ---- Texts ----
std::string MultiScreenText(int windows);
std::string ReconfiguringText(uint16_t reason);
struct PillText {
  std::string title;
  std::optional<std::string> detail;
  bool operator==(const PillText&) const = default;
};
std::optional<PillText> StalePill(const OverlayInputs& in);
std::optional<std::string> SigningInPill(const OverlayInputs& in);
std::optional<std::string> WaitingPill(const OverlayInputs& in);
// Title and detail of the missing-audio notice for a non-zero mask.
std::pair<std::string, std::string> MissingAudioNotice(uint16_t mask);
std::string AudioBannerMessage(uint16_t mask);
std::optional<std::string> UsbBannerMessage(const OverlayInputs& in);
// Whole seconds to the deadline, rounded up; 0 once past.
int CountdownSeconds(double deadline, double now);
struct JoinCardText {
  std::string kind; // "prompt", "choice", "wait"
  std::string title, detail;
  std::optional<std::string> primary;
  std::string secondary;
  bool operator==(const JoinCardText&) const = default;
};
std::optional<JoinCardText> ActiveJoinCard(const OverlayInputs& in, bool showsPrompt, double now);
std::optional<std::string> DevicesBadge(const OverlayInputs& in);
struct ConnectingText {
  std::string title, step;
  std::optional<std::string> detail;
  bool operator==(const ConnectingText&) const = default;
};
ConnectingText ConnectingTexts(const OverlayInputs& in, std::optional<uint8_t> monitorId);
// The bar's phase at a time, and the segment's left edge in a bar `w` wide.
double BarPhase(double time, double period = 1.4);
double BarSegmentX(double phase, double w);
// The frame a window's HUD shows: its monitor's own, else the all-monitors one.
const Hud::HudFrame* HudFrameFor(const OverlayInputs& in, std::optional<uint8_t> monitorId);
struct WatermarkGrid {
  int columns = 0, rows = 0;
  std::vector<std::pair<double, double>> centres;
};
WatermarkGrid WatermarkTiles(double width, double height);
double NotchAwareTopInset(const WindowFacts& facts);

// ---- Palettes ----
struct BrandPalette {
  Rgba accent, background, panel, textPrimary, textSecondary, textTertiary, hairline;
};
BrandPalette Brand(bool dark);
namespace HudPalette {
inline constexpr Rgba panelFill{0.039, 0.039, 0.039, 1}, panelStroke{0.165, 0.165, 0.165, 1},
    rowLabel{0.604, 0.631, 0.663, 1}, dim{0.486, 0.514, 0.545, 1}, text{0.949, 0.957, 0.965, 1},
    stale{0.557, 0.557, 0.576, 1}, warn{0.847, 0.659, 0.255, 1}, alert{0.839, 0.369, 0.29, 1};
}
Rgba FigureColour(Hud::HudGrade grade);
Rgba StatusColour(Hud::HudGrade grade);
Rgba EventColour(Hud::HudGrade grade);

// ---- Layers ----
class LayerBuilder {
public:
  LayerBuilder(TextMeasure& measure, const WindowFacts& facts) : m_(measure), f_(facts) {}
  std::optional<Layer> StatusPillLayer(const std::string& name, const std::string& text,
                                       const std::optional<std::string>& detail, bool cancel,
                                       double top);
  std::optional<Layer> SigningIn(const OverlayInputs& in);
  std::optional<Layer> Stale(const OverlayInputs& in);
  std::optional<Layer> Waiting(const OverlayInputs& in);
  std::optional<Layer> AudioBanner(const OverlayInputs& in);
  std::optional<Layer> UsbBanner(const OverlayInputs& in);
  std::optional<Layer> JoinOverlays(const OverlayInputs& in, bool showsPrompt);
  std::optional<Layer> Reconnect(const OverlayInputs& in);
  std::optional<Layer> Clipboard(const OverlayInputs& in);
  std::optional<Layer> Reconfiguring(const OverlayInputs& in);
  std::optional<Layer> CameraNotice(const OverlayInputs& in);
  std::optional<Layer> UsbNotice(const OverlayInputs& in);
  std::optional<Layer> Notices(const OverlayInputs& in);
  std::optional<Layer> MultiScreen(const OverlayInputs& in);
  std::optional<Layer> HudLayer(const OverlayInputs& in, std::optional<uint8_t> monitorId);
  std::optional<Layer> MenuTab(TabPosition position);
  std::optional<Layer> Watermark();
  Layer Connecting(const OverlayInputs& in, std::optional<uint8_t> monitorId);
  bool animating = false;

private:
  // A capsule of text runs, centred at the top; returns its frame.
  Rect StatusPill(Layer& layer, const std::string& text, const std::optional<std::string>& detail,
                  bool cancel, double top);
  double NoticeBox(Layer& layer, const std::string& title, const std::string& detail, Rgba fill,
                   double top);
  Node TextNode(const std::string& text, Font font, Rgba colour, Rect frame,
                Node::Align align = Node::Align::leading);
  void SimplePanel(Layer& layer, const Hud::HudSimple& simple, double x, double y);
  void DeveloperPanel(Layer& layer, const Hud::HudFrame& frame, double x, double y);

  TextMeasure& m_;
  const WindowFacts& f_;
};

Scene MainWindowScene(const OverlayInputs& in, const WindowFacts& facts, TextMeasure& measure);
// Moves the top-centre pills, notices and banners down where one would cover another.
void KeepTopTextsApart(Scene& scene);
Scene PerMonitorScene(const OverlayInputs& in, const WindowFacts& facts, TextMeasure& measure,
                      uint8_t monitorId);
// The placeholder until a per-monitor window's first frame.
Scene ConnectingScene(const OverlayInputs& in, const WindowFacts& facts, TextMeasure& measure,
                      std::optional<uint8_t> monitorId);
// The developer panel's content height and visible height (for scrolling).
std::pair<double, double> DeveloperPanelExtent(const Hud::HudFrame& frame);

} // namespace Quorvane::Overlay
