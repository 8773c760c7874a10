// The overlay layers in points. Heights of text come from the measurer's line height; a pill's
// width from its texts, so a pill hugs what it says and hangs from the top centre.
#include "app/ui/overlay/OverlayLayers.h"

#include <algorithm>
#include <cmath>

namespace Quorvane::Overlay {

namespace {

// The spinner's side, and also the least content height of a status pill.
constexpr double kSpinner = 16;
const Rgba kWhite{1, 1, 1, 1};

Node Box(Rect frame, double radius, Rgba fill) {
  Node node;
  node.kind = NodeKind::box;
  node.frame = frame;
  node.radius = radius;
  node.fill = fill;
  return node;
}

// A radius of half the height turns both ends into half circles.
Node Capsule(Rect frame, Rgba fill) {
  return Box(frame, frame.height / 2, fill);
}

Layer Named(const std::string& name) {
  Layer layer;
  layer.name = name;
  return layer;
}

} // namespace

// Measures nothing: the frame is used as given, so callers size it from the measurer first.
Node LayerBuilder::TextNode(const std::string& text, Font font, Rgba colour, Rect frame,
                            Node::Align align) {
  Node node;
  node.kind = NodeKind::text;
  node.text = text;
  node.font = font;
  node.colour = colour;
  node.frame = frame;
  node.align = align;
  return node;
}

// Lays the pill out from left to right: 16 points of padding, the spinner, the text, the optional
// detail and the optional Cancel with gaps of 8, then 16 again. The total width has to be known
// first, because the pill is centred by it. A text 100 wide alone makes a pill of 16 + 16 + 8 +
// 100 + 16 = 156, which starts at x = 372 in a window 900 wide.
Rect LayerBuilder::StatusPill(Layer& layer, const std::string& text,
                              const std::optional<std::string>& detail, bool cancel, double top) {
  const Font font = Medium(13), cancelFont = Medium(12);
  const double lineH = m_.LineHeight(font);
  double textW = m_.Width(text, font);
  double detailW = detail ? m_.Width(*detail, font) : 0;
  double cancelW = cancel ? m_.Width("Cancel", cancelFont) : 0;
  // A detail is one line: it gives way first when the window is narrow.
  double fixed = 16 + kSpinner + 8 + textW + (cancel ? 8 + cancelW : 0) + 16;
  // The detail gets what is left after a margin of 12 on both sides, the fixed parts and its own
  // gap of 8. In a window 400 wide with 200 fixed, a detail of 250 is cut to 400 - 24 - 200 - 8 =
  // 168. The floor of zero covers windows too narrow for the fixed parts.
  if (detail)
    detailW = std::max(0.0, std::min(detailW, f_.width - 24 - fixed - 8));
  // A line of text shorter than the spinner must not make the pill too low for it. The 16 added to
  // the height below is 8 above and 8 beneath.
  double contentH = std::max(kSpinner, lineH);
  Rect pill{0, top, fixed + (detail ? 8 + detailW : 0), contentH + 16};
  pill.x = (f_.width - pill.width) / 2;
  layer.nodes.push_back(Capsule(pill, Rgba{0, 0, 0, 0.75}));
  double x = pill.x + 16, midY = top + 8 + contentH / 2;
  Node spinner;
  spinner.kind = NodeKind::spinner;
  spinner.frame = {x, midY - kSpinner / 2, kSpinner, kSpinner};
  spinner.colour = kWhite;
  spinner.phase = BarPhase(f_.animationTime, 1.0);
  layer.nodes.push_back(spinner);
  // The scene functions copy this flag into the scene once their layers are built, so a pill with
  // a spinner marks the whole scene as moving.
  animating = true;
  x += kSpinner + 8;
  layer.nodes.push_back(TextNode(text, font, kWhite, {x, midY - lineH / 2, textW, lineH}));
  x += textW + 8;
  if (detail) {
    layer.nodes.push_back(
        TextNode(*detail, font, Rgba{1, 1, 1, 0.6}, {x, midY - lineH / 2, detailW, lineH}));
    x += detailW + 8;
  }
  if (cancel) {
    double ch = m_.LineHeight(cancelFont);
    Rect frame{x, midY - ch / 2, cancelW, ch};
    bool pressed = f_.pressed == Names::kCancelReconnect;
    layer.nodes.push_back(
        TextNode("Cancel", cancelFont, Rgba{1, 1, 1, pressed ? 0.5 : 0.8}, frame));
    // The click area is larger than the word: the pill's full height, 4 points to the left and 8
    // to the right. Its action is the name that f_.pressed is compared with above.
    layer.hits.push_back(
        {Rect{frame.x - 4, pill.y, frame.width + 12, pill.height}, Names::kCancelReconnect});
  }
  return pill;
}

// Returns a layer in every case; the optional matches the other builders, and Reconfiguring relies
// on it when it uses the result untested.
std::optional<Layer> LayerBuilder::StatusPillLayer(const std::string& name, const std::string& text,
                                                   const std::optional<std::string>& detail,
                                                   bool cancel, double top) {
  Layer layer = Named(name);
  StatusPill(layer, text, detail, cancel, top);
  return layer;
}

// Draws a centred title over a wrapped detail and returns the height of the box, which Notices
// uses to stack the next one below.
double LayerBuilder::NoticeBox(Layer& layer, const std::string& title, const std::string& detail,
                               Rgba fill, double top) {
  const Font titleFont = Medium(13), detailFont = Medium(11);
  // The window's width less a margin of 12 and a padding of 14 on both sides. The floor of 40
  // leaves the detail some width to wrap in when the window is very narrow.
  double maxText = std::max(40.0, f_.width - 24 - 28);
  double titleW = std::min(m_.Width(title, titleFont), maxText);
  double detailW = std::min(m_.Width(detail, detailFont), maxText);
  // Lines are counted at the widest text width, and that matches the drawn box: a detail long
  // enough to wrap has its width cut to maxText, so innerW becomes maxText as well.
  int detailLines = m_.Lines(detail, detailFont, maxText);
  double titleH = m_.LineHeight(titleFont), detailH = m_.LineHeight(detailFont) * detailLines;
  double innerW = std::max(titleW, detailW);
  // A title 16 high over two detail lines of 14 gives 10 + 16 + 6 + 28 + 10 = 70.
  Rect box{(f_.width - innerW - 28) / 2, top, innerW + 28, 10 + titleH + 6 + detailH + 10};
  layer.nodes.push_back(Box(box, 10, fill));
  layer.nodes.push_back(TextNode(title, titleFont, kWhite, {box.x + 14, top + 10, innerW, titleH},
                                 Node::Align::centre));
  Node d = TextNode(detail, detailFont, Rgba{1, 1, 1, 0.9},
                    {box.x + 14, top + 10 + titleH + 6, innerW, detailH}, Node::Align::centre);
  d.wrap = true;
  layer.nodes.push_back(d);
  return box.height;
}

std::optional<Layer> LayerBuilder::SigningIn(const OverlayInputs& in) {
  auto text = SigningInPill(in);
  if (!text)
    return std::nullopt;
  // Pushed down by the reconfiguring pill, moving with its 0.9 s change.
  double push = f_.reconfigureMix.value_or(in.desktopReconfiguring ? 1 : 0);
  // A push of 0 leaves the pill at 12, 0.5 puts it at 32 and 1 at 52, under the reconfiguring
  // pill. While the host reboots Reconfiguring draws nothing, so there is nothing to make room
  // for.
  double top = in.hostRebooting ? 12 : 12 + 40 * push;
  return StatusPillLayer("signingIn", *text, std::nullopt, false, top);
}

std::optional<Layer> LayerBuilder::Stale(const OverlayInputs& in) {
  auto pill = StalePill(in);
  if (!pill)
    return std::nullopt;
  // Starts at 52 when the clipboard line, which hangs at 12, is up. KeepTopTextsApart still moves
  // it further if a taller font makes them meet.
  return StatusPillLayer("stalePicture", pill->title, pill->detail, false,
                         in.clipboardStatus ? 52 : 12);
}

std::optional<Layer> LayerBuilder::Waiting(const OverlayInputs& in) {
  auto text = WaitingPill(in);
  if (!text)
    return std::nullopt;
  return StatusPillLayer("waitingForPicture", *text, std::nullopt, false, 12);
}

// The mask has three cases: with none there is no banner, zero gives the message alone, and any
// other value adds the two buttons.
std::optional<Layer> LayerBuilder::AudioBanner(const OverlayInputs& in) {
  if (in.connection != Connection::connected || !in.audioNoticeMask)
    return std::nullopt;
  const uint16_t mask = *in.audioNoticeMask;
  Layer layer = Named("audioDefaultsBanner");
  layer.hoverOwner = Names::kOwnerBanner;
  const Font font = Medium(13), buttonFont = Medium(12), closeFont = Medium(11);
  std::string message = AudioBannerMessage(mask);
  double lineH = m_.LineHeight(font);
  double messageW = m_.Width(message, font);
  double useW = mask ? m_.Width("Use Quorvane audio", buttonFont) : 0;
  double closeW = mask ? m_.Width("\u2715", closeFont) : 0;
  // A message of 200 with buttons of 120 and 10 gives 200 + 12 + 120 + 12 + 10 = 354, and the
  // capsule adds 16 at both ends.
  double contentW = messageW + (mask ? 12 + useW + 12 + closeW : 0);
  double top = NotchAwareTopInset(f_);
  Rect banner{(f_.width - contentW - 32) / 2, top, contentW + 32, lineH + 16};
  layer.nodes.push_back(Capsule(banner, Rgba{0, 0, 0, 0.75}));
  double x = banner.x + 16, y = top + 8;
  layer.nodes.push_back(TextNode(message, font, kWhite, {x, y, messageW, lineH}));
  // The whole capsule takes the pointer; its two buttons take clicks.
  layer.hits.push_back({banner, ""});
  if (mask) {
    x += messageW + 12;
    double bh = m_.LineHeight(buttonFont);
    Rect use{x, top + 8 + (lineH - bh) / 2, useW, bh};
    layer.nodes.push_back(TextNode("Use Quorvane audio", buttonFont,
                                   Rgba{1, 1, 1, f_.pressed == Names::kAudioReclaim ? 0.6 : 1},
                                   use));
    // Widening by 4 on both sides is less than half the gap of 12, so the areas of the two buttons
    // stay 4 points apart.
    layer.hits.push_back(
        {Rect{use.x - 4, banner.y, use.width + 8, banner.height}, Names::kAudioReclaim});
    x += useW + 12;
    double ch = m_.LineHeight(closeFont);
    Rect close{x, top + 8 + (lineH - ch) / 2, closeW, ch};
    layer.nodes.push_back(TextNode("\u2715", closeFont, Rgba{1, 1, 1, 0.7}, close));
    layer.hits.push_back(
        {Rect{close.x - 4, banner.y, close.width + 8, banner.height}, Names::kAudioClose});
  }
  return layer;
}

std::optional<Layer> LayerBuilder::UsbBanner(const OverlayInputs& in) {
  auto message = UsbBannerMessage(in);
  if (!message)
    return std::nullopt;
  // Drawn like the audio banner, at the bottom centre so that the two never cover each other.
  Layer layer = Named("usbPlugBanner");
  layer.hoverOwner = Names::kOwnerUsb;
  const Font font = Medium(13), buttonFont = Medium(12);
  double lineH = m_.LineHeight(font), bh = m_.LineHeight(buttonFont);
  double messageW = m_.Width(*message, font);
  double notNowW = m_.Width("Not now", buttonFont), connectW = m_.Width("Connect", buttonFont);
  double contentW = messageW + 12 + notNowW + 12 + connectW;
  // Placed from the bottom edge up: 16 points of margin, then the capsule's own height.
  // KeepTopTextsApart therefore has no need to list this layer.
  Rect banner{(f_.width - contentW - 32) / 2, f_.height - 16 - (lineH + 16), contentW + 32,
              lineH + 16};
  layer.nodes.push_back(Capsule(banner, Rgba{0, 0, 0, 0.75}));
  layer.hits.push_back({banner, ""});
  double x = banner.x + 16, y = banner.y + 8;
  layer.nodes.push_back(TextNode(*message, font, kWhite, {x, y, messageW, lineH}));
  x += messageW + 12;
  // Places a button at x and moves x past it, so the calls have to run from left to right. A press
  // dims the title to 0.6 of its alpha: 0.7 becomes 0.42.
  auto button = [&](const char* title, double w, const char* action, double alpha) {
    Rect frame{x, y + (lineH - bh) / 2, w, bh};
    layer.nodes.push_back(TextNode(
        title, buttonFont, Rgba{1, 1, 1, f_.pressed == action ? alpha * 0.6 : alpha}, frame));
    layer.hits.push_back({Rect{frame.x - 4, banner.y, frame.width + 8, banner.height}, action});
    x += w + 12;
  };
  button("Not now", notNowW, Names::kUsbNotNow, 0.7);
  button("Connect", connectW, Names::kUsbConnect, 1.0);
  return layer;
}

// The badge and the card come and go separately but share one layer. A badge alone has no hit area
// and no hover owner, so the pointer still reaches the machine; the card takes the whole window.
std::optional<Layer> LayerBuilder::JoinOverlays(const OverlayInputs& in, bool showsPrompt) {
  auto badge = DevicesBadge(in);
  auto card = ActiveJoinCard(in, showsPrompt, f_.now);
  if (!badge && !card)
    return std::nullopt;
  Layer layer = Named("sessionJoin");
  if (badge) {
    const Font font = Medium(12);
    double w = m_.Width(*badge, font) + 24, h = m_.LineHeight(font) + 12;
    Rect frame{16, f_.height - 16 - h, w, h};
    layer.nodes.push_back(Capsule(frame, Rgba{0, 0, 0, 0.75}));
    layer.nodes.push_back(
        TextNode(*badge, font, Rgba{1, 1, 1, 0.9}, {frame.x + 12, frame.y + 6, w - 24, h - 12}));
  }
  if (!card)
    return layer;
  layer.hoverOwner = Names::kOwnerJoin;
  animating = true; // the countdown
  Node scrim = Box({0, 0, f_.width, f_.height}, 0, Rgba{0, 0, 0, 0.45});
  layer.nodes.push_back(scrim);
  // The scrim is modal: the card's clicks are its own and nothing reaches the machine.
  layer.hits.push_back({{0, 0, f_.width, f_.height}, ""});
  const Font titleFont = Medium(17), detailFont = Medium(13), buttonFont = Medium(13);
  // 440 wide, or the window less 16 on both sides if that is smaller. The floors of zero here and
  // below keep tiny windows from giving negative widths.
  double cardW = std::min(440.0, std::max(0.0, f_.width - 32));
  double innerW = std::max(0.0, cardW - 40);
  double titleH = m_.LineHeight(titleFont);
  // The lines are counted at the same width the detail node is given, otherwise the text could run
  // into the buttons.
  double detailH = m_.LineHeight(detailFont) * m_.Lines(card->detail, detailFont, innerW);
  double buttonH = m_.LineHeight(buttonFont) + 16;
  // The same steps that y takes below, so the two must change together. A title of 22, a detail of
  // 34 and a button of 33 give 20 + 22 + 12 + 34 + 12 + 33 + 20 = 153.
  double cardH = 20 + titleH + 12 + detailH + 12 + buttonH + 20;
  Rect frame{(f_.width - cardW) / 2, (f_.height - cardH) / 2, cardW, cardH};
  Node box = Box(frame, 12, Rgba{0, 0, 0, 0.9});
  box.stroke = Rgba{1, 1, 1, 0.12};
  box.strokeWidth = 0.5;
  layer.nodes.push_back(box);
  double x = frame.x + 20, y = frame.y + 20;
  layer.nodes.push_back(TextNode(card->title, titleFont, kWhite, {x, y, innerW, titleH}));
  y += titleH + 12;
  Node detail = TextNode(card->detail, detailFont, Rgba{1, 1, 1, 0.7}, {x, y, innerW, detailH});
  detail.wrap = true;
  layer.nodes.push_back(detail);
  y += detailH + 12;
  // The right edge of the next button. Buttons are placed from right to left, so the primary one
  // takes the corner, or the secondary one when there is no primary.
  double right = frame.x + 20 + innerW;
  auto button = [&](const std::string& title, bool filled, const char* action) {
    // The least text width is 110, so a short title such as one 40 wide still gets a button of
    // 138.
    double w = std::max(110.0, m_.Width(title, buttonFont)) + 28;
    Rect b{right - w, y, w, buttonH};
    bool pressed = f_.pressed == action;
    double alpha = filled ? (pressed ? 0.75 : 1.0) : (pressed ? 0.2 : 0.1);
    layer.nodes.push_back(Box(b, 8, Rgba{1, 1, 1, alpha}));
    layer.nodes.push_back(TextNode(title, buttonFont, filled ? Rgba{0, 0, 0, 1} : kWhite,
                                   {b.x + 14, b.y + 8, b.width - 28, buttonH - 16},
                                   Node::Align::centre));
    layer.hits.push_back({b, action});
    right -= w + 10;
  };
  if (card->primary)
    button(*card->primary, true, Names::kJoinPrimary);
  button(card->secondary, false, Names::kJoinSecondary);
  return layer;
}

// Clipboard, Reconfiguring, CameraNotice, Notices and AudioBanner need a connected session, so
// none of them is up together with this pill at the top.
std::optional<Layer> LayerBuilder::Reconnect(const OverlayInputs& in) {
  if (in.connection != Connection::reconnecting || !(in.showReconnectOverlay || in.hostRebooting))
    return std::nullopt;
  Layer layer = Named("reconnect");
  layer.hoverOwner = Names::kOwnerReconnect;
  StatusPill(layer, in.reconnectTitle, in.reconnectDetail, true, 12);
  return layer;
}

std::optional<Layer> LayerBuilder::Clipboard(const OverlayInputs& in) {
  if (in.connection != Connection::connected || !in.clipboardStatus)
    return std::nullopt;
  Layer layer = Named("clipboardStatus");
  const Font font = Medium(13);
  double w = m_.Width(*in.clipboardStatus, font), h = m_.LineHeight(font);
  Rect capsule{(f_.width - w - 32) / 2, 12, w + 32, h + 16};
  layer.nodes.push_back(Capsule(capsule, Rgba{0, 0, 0, 0.75}));
  // 20 is the capsule's top of 12 plus its padding of 8.
  layer.nodes.push_back(TextNode(*in.clipboardStatus, font, kWhite, {capsule.x + 16, 20, w, h}));
  return layer;
}

// Gives way to a reboot and to a connection stalled for more than 9 seconds; at exactly 9 the pill
// is still shown.
std::optional<Layer> LayerBuilder::Reconfiguring(const OverlayInputs& in) {
  if (in.connection != Connection::connected || !in.desktopReconfiguring || in.hostRebooting ||
      in.connectionStalledSeconds > 9)
    return std::nullopt;
  // The nodes' opacity is scaled below by how far the change has come. Until it reaches 1,
  // KeepTopTextsApart moves this layer if needed but does not make others avoid it.
  auto layer = StatusPillLayer("reconfiguring", ReconfiguringText(in.reconfigureReason),
                               std::nullopt, false, in.clipboardStatus ? 52 : 12);
  // Comes in over the 0.9 s reconfiguring change.
  for (Node& node : layer->nodes)
    node.opacity *= std::clamp(f_.reconfigureMix.value_or(1), 0.0, 1.0);
  return layer;
}

std::optional<Layer> LayerBuilder::CameraNotice(const OverlayInputs& in) {
  if (in.connection != Connection::connected || !in.webcamNotice)
    return std::nullopt;
  Layer layer = Named("cameraNotice");
  NoticeBox(layer, in.webcamNotice->first, in.webcamNotice->second, Rgba{0, 0, 0, 0.8},
            NotchAwareTopInset(f_));
  return layer;
}

std::optional<Layer> LayerBuilder::UsbNotice(const OverlayInputs& in) {
  if (in.connection != Connection::connected || !in.usbNotice)
    return std::nullopt;
  Layer layer = Named("usbNotice");
  NoticeBox(layer, in.usbNotice->first, in.usbNotice->second, Rgba{0, 0, 0, 0.8},
            NotchAwareTopInset(f_));
  return layer;
}

// Stacks the notices in one layer, 8 points apart: with the first at 12 and 70 high, the second
// starts at 90. When no notice applies the layer is dropped, so callers do not get an empty one.
std::optional<Layer> LayerBuilder::Notices(const OverlayInputs& in) {
  if (in.connection != Connection::connected)
    return std::nullopt;
  Layer layer = Named("notices");
  double y = NotchAwareTopInset(f_);
  auto add = [&](const std::string& title, const std::string& detail, Rgba fill) {
    y += NoticeBox(layer, title, detail, fill, y) + 8;
  };
  if (in.missingHostAudioDevices != 0) {
    auto [title, detail] = MissingAudioNotice(in.missingHostAudioDevices);
    add(title, detail, Rgba{1.0, 0.584, 0.0, 0.9}); // the system orange
  }
  if (in.showNoGpuNotice)
    add("This workstation has no GPU",
        "Performance may be reduced in graphics-intensive applications.", Rgba{0, 0, 0, 0.8});
  if (in.deviceGpuNotice)
    add("This device is not using its graphics hardware", *in.deviceGpuNotice, Rgba{0, 0, 0, 0.8});
  if (layer.nodes.empty())
    return std::nullopt;
  return layer;
}

// Stays up while reconnecting as well as when connected, so the text does not vanish during a
// short loss of the link.
std::optional<Layer> LayerBuilder::MultiScreen(const OverlayInputs& in) {
  bool live = in.connection == Connection::connected || in.connection == Connection::reconnecting;
  if (!live || !in.useAllScreens)
    return std::nullopt;
  Layer layer = Named("multiScreenText");
  const Font font = Medium(16);
  std::string text = MultiScreenText(in.perMonitorWindows);
  double w = m_.Width(text, font), h = m_.LineHeight(font);
  layer.nodes.push_back(TextNode(text, font, Brand(f_.darkAppearance).textSecondary,
                                 {(f_.width - w) / 2, (f_.height - h) / 2, w, h}));
  return layer;
}

std::optional<Layer> LayerBuilder::MenuTab(TabPosition position) {
  Layer layer = Named("menuTab");
  layer.hoverOwner = Names::kOwnerTab;
  TabPlacement place = PlaceMenuTab(f_.tabStyle, position, f_.width, 0);
  // The mixes carry a change in progress; without one, the plain flags give the end states 0 or 1.
  TabLook look = MixedTabLook(f_.tabStyle, f_.tabHoverMix.value_or(f_.tabHovered ? 1 : 0),
                              f_.tabDarkMix.value_or(f_.tabDark ? 1 : 0));
  Node shape = Box(place.shape, f_.tabStyle.CornerRadius(), look.fill);
  shape.stroke = look.stroke;
  shape.strokeWidth = look.strokeWidth;
  // The shape may reach past the part that is to be seen, and the clip cuts it there. Clicks use a
  // rectangle of their own, place.area, not the shape.
  shape.clip = place.visible;
  layer.nodes.push_back(shape);
  layer.hits.push_back({place.area, Names::kMenuTab});
  return layer;
}

std::optional<Layer> LayerBuilder::Watermark() {
  if (!f_.hasLogo)
    return std::nullopt;
  Layer layer = Named("watermark");
  WatermarkGrid grid = WatermarkTiles(f_.width, f_.height);
  constexpr double kTileW = 76, kTileH = 16.862278511476788;
  // The logo fitted into the tile box with its aspect kept, centred.
  double w = kTileW, h = kTileW / f_.logoAspect;
  // The logo is first fitted by width, then by height if it comes out too tall. An aspect of 5
  // gives 76 by 15.2, which fits; an aspect of 4 would be 19 high, so it becomes about 67.4 by
  // 16.86.
  if (h > kTileH) {
    h = kTileH;
    w = kTileH * f_.logoAspect;
  }
  for (auto [cx, cy] : grid.centres) {
    Node tile;
    tile.kind = NodeKind::image;
    tile.text = "logo";
    tile.colour = Rgba{0.231, 0.51, 0.965, 1};
    tile.opacity = 0.16;
    tile.frame = {cx - w / 2, cy - h / 2, w, h};
    layer.nodes.push_back(tile);
  }
  return layer;
}

// Builds the full-window picture from back to front: background, glow, shade, then the card with
// the logo, the running bar and two or three lines of text. The card's size is worked out from all
// its texts before anything in it is placed.
Layer LayerBuilder::Connecting(const OverlayInputs& in, std::optional<uint8_t> monitorId) {
  const bool dark = f_.darkAppearance;
  const BrandPalette brand = Brand(dark);
  Layer layer = Named("connecting");
  layer.nodes.push_back(Box({0, 0, f_.width, f_.height}, 0, brand.background));
  Node glow;
  glow.kind = NodeKind::radialGradient;
  glow.frame = {0, 0, f_.width, f_.height};
  // The glow's centre follows the window while its radius stays 560. In a window of 900 by 600 the
  // centre is at (450, 228).
  glow.x0 = 0.5 * f_.width;
  glow.y0 = 0.38 * f_.height;
  glow.r0 = 0;
  glow.r1 = 560;
  glow.stops = {{WithAlpha(brand.accent, dark ? 0.3 : 0.12), 0},
                {WithAlpha(brand.accent, dark ? 0.07 : 0.03), 0.5},
                {Rgba{0, 0, 0, 0}, 1}};
  layer.nodes.push_back(glow);
  Node shade;
  shade.kind = NodeKind::linearGradient;
  shade.frame = {0, 0, f_.width, f_.height};
  // Equal x values make the gradient run straight down, from clear at the middle of the window to
  // darkest at its bottom edge.
  shade.x0 = shade.x1 = f_.width / 2;
  shade.y0 = f_.height / 2;
  shade.y1 = f_.height;
  shade.stops = {{Rgba{0, 0, 0, 0}, 0}, {Rgba{0, 0, 0, dark ? 0.6 : 0.06}, 1}};
  layer.nodes.push_back(shade);

  ConnectingText texts = ConnectingTexts(in, monitorId);
  const Font logoFont = Medium(20), titleFont = Medium(15), stepFont = Regular(12),
             detailFont = Regular(11);
  double logoH = f_.hasLogo ? 22 : m_.LineHeight(logoFont);
  double logoW = f_.hasLogo ? 22 * f_.logoAspect : m_.Width("quorvane", logoFont);
  double titleW = m_.Width(texts.title, titleFont), stepW = m_.Width(texts.step, stepFont);
  double detailW = texts.detail ? m_.Width(*texts.detail, detailFont) : 0;
  // 200 is the width of the progress bar, so short texts cannot make the card narrower than the
  // bar.
  double innerW = std::max({logoW, 200.0, titleW, stepW, detailW});
  // Repeats the steps y takes below: logo, 16, bar of 4, 16, title, 16, step, and 16 more with a
  // detail. With heights of 22, 18 and 15 and no detail that is 107, and the card is 64 higher for
  // its padding of 32 at top and bottom.
  double h = logoH + 16 + 4 + 16 + m_.LineHeight(titleFont) + 16 + m_.LineHeight(stepFont) +
             (texts.detail ? 16 + m_.LineHeight(detailFont) : 0);
  Rect card{(f_.width - innerW - 80) / 2, (f_.height - h - 64) / 2, innerW + 80, h + 64};
  Node panel = Box(card, 18, brand.panel);
  panel.stroke = brand.hairline;
  panel.strokeWidth = 1;
  panel.shadow = Rgba{0, 0, 0, dark ? 0.5 : 0.12};
  panel.shadowBlur = dark ? 30 : 24;
  panel.shadowDy = 12;
  layer.nodes.push_back(panel);
  double cx = f_.width / 2, y = card.y + 32;
  if (f_.hasLogo) {
    Node logo;
    logo.kind = NodeKind::image;
    logo.text = "logo";
    logo.colour = brand.textPrimary;
    logo.frame = {cx - logoW / 2, y, logoW, logoH};
    layer.nodes.push_back(logo);
  } else {
    layer.nodes.push_back(TextNode("quorvane", logoFont, brand.textPrimary,
                                   {cx - logoW / 2, y, logoW, logoH}, Node::Align::centre));
  }
  y += logoH + 16;
  Node bar;
  bar.kind = NodeKind::bar;
  bar.frame = {cx - 100, y, 200, 4};
  bar.fill = brand.hairline;
  bar.colour = brand.accent;
  bar.phase = BarPhase(f_.animationTime);
  layer.nodes.push_back(bar);
  animating = true;
  y += 4 + 16;
  // Every line spans the card's inner width and is centred in it. The gap added after the last
  // line is not used, which is why the height above leaves it out.
  auto line = [&](const std::string& text, Font font, Rgba colour) {
    double lh = m_.LineHeight(font);
    layer.nodes.push_back(
        TextNode(text, font, colour, {card.x + 40, y, innerW, lh}, Node::Align::centre));
    y += lh + 16;
  };
  line(texts.title, titleFont, brand.textPrimary);
  line(texts.step, stepFont, brand.textSecondary);
  if (texts.detail)
    line(*texts.detail, detailFont, brand.textTertiary);
  return layer;
}

namespace {

// The smallest rectangle holding every node of the layer; none for an empty one.
std::optional<Rect> Bounds(const Layer& layer) {
  // Measures the nodes' frames; hit areas, which can be larger, do not count as covered space.
  std::optional<Rect> out;
  for (const Node& n : layer.nodes) {
    if (!out) {
      out = n.frame;
      continue;
    }
    const double x = std::min(out->x, n.frame.x), y = std::min(out->y, n.frame.y);
    out = Rect{x, y, std::max(out->MaxX(), n.frame.MaxX()) - x,
               std::max(out->MaxY(), n.frame.MaxY()) - y};
  }
  return out;
}

// The comparisons are strict, so rectangles that merely touch do not overlap.
bool Overlap(const Rect& a, const Rect& b) {
  return a.x < b.MaxX() && b.x < a.MaxX() && a.y < b.MaxY() && b.y < a.MaxY();
}

// Gradient points, clips and hit areas are in the same coordinates as the frames, so all of them
// move together. Left behind, a clip would cut the moved picture and clicks would land where a
// button used to be.
void MoveDown(Layer& layer, double dy) {
  for (Node& n : layer.nodes) {
    n.frame.y += dy;
    n.y0 += dy;
    n.y1 += dy;
    if (n.clip)
      n.clip->y += dy;
  }
  for (HitArea& hit : layer.hits)
    hit.frame.y += dy;
}

} // namespace

// The pills, notices and banners hanging from the top centre each have their place, and several
// can be up at once (the machine reconfiguring, a status line, a camera notice and the audio
// banner): in this order, each keeps its place unless it would cover one placed before it, and
// then hangs 8 points below that one, so no text covers another. A layer in the middle of its
// fade is no obstacle: the pills' own motion carries the others past it.
void KeepTopTextsApart(Scene& scene) {
  // The order is the precedence: the clipboard line comes first and is never moved, and the audio
  // banner gives way to all the others. The names must equal those the builders give their layers,
  // or a layer is passed over.
  static const char* const kOrder[] = {"clipboardStatus", "reconfiguring",      "signingIn",
                                       "stalePicture",    "waitingForPicture",  "cameraNotice",
                                       "notices",         "audioDefaultsBanner"};
  std::vector<Rect> placed;
  for (const char* name : kOrder) {
    auto it = std::find_if(scene.layers.begin(), scene.layers.end(),
                           [&](const Layer& l) { return l.name == name; });
    if (it == scene.layers.end())
      continue;
    auto box = Bounds(*it);
    if (!box)
      continue;
    // Goes round again after a move, because stepping below one text can land on another that was
    // already checked. It ends because each move goes down and leaves that obstacle behind for
    // good.
    for (bool moved = true; moved;) {
      moved = false;
      for (const Rect& other : placed) {
        if (!Overlap(*box, other))
          continue;
        // An overlap means the box starts above the other's lower edge, so dy is positive. With
        // the clipboard line from 12 to 45 and a notice at 12, dy is 45 + 8 - 12 = 41 and the
        // notice hangs at 53.
        const double dy = other.MaxY() + 8 - box->y;
        MoveDown(*it, dy);
        box->y += dy;
        moved = true;
      }
    }
    // One node still below full opacity marks the layer as fading, and it is then left out of the
    // obstacles.
    const bool settled = std::all_of(it->nodes.begin(), it->nodes.end(),
                                     [](const Node& n) { return n.opacity >= 1; });
    if (settled)
      placed.push_back(*box);
  }
}

// Collects the main window's layers in the order they are added, skipping the builders that return
// nothing. One builder serves all of them, so its animating flag gathers what any layer set.
Scene MainWindowScene(const OverlayInputs& in, const WindowFacts& facts, TextMeasure& measure) {
  LayerBuilder b(measure, facts);
  Scene scene{facts.width, facts.height, {}, false};
  auto add = [&scene](std::optional<Layer> layer) {
    if (layer)
      scene.layers.push_back(std::move(*layer));
  };
  const bool connected = in.connection == Connection::connected;
  add(b.MultiScreen(in));
  add(b.SigningIn(in));
  add(b.Stale(in));
  add(b.Waiting(in));
  add(b.UsbBanner(in));
  add(b.JoinOverlays(in, true));
  add(b.Reconnect(in));
  if (in.hudMode != Hud::HudMode::off && connected)
    add(b.HudLayer(in, std::nullopt));
  add(b.Clipboard(in));
  add(b.Reconfiguring(in));
  // The tab is for a fullscreen window whose menu is hidden; otherwise it is left out.
  if (facts.isFullscreen && !facts.menuRevealed)
    add(b.MenuTab(in.menuHintPosition));
  add(b.CameraNotice(in));
  add(b.UsbNotice(in));
  add(b.Notices(in));
  add(b.AudioBanner(in));
  if (in.showWatermark)
    add(b.Watermark());
  // Has to come after the last add, since it can only part layers that are already in the scene.
  KeepTopTextsApart(scene);
  scene.animating = b.animating;
  return scene;
}

// Several of these windows can be open, so the join prompt and the USB and audio banners go to
// monitor 0 alone and are not repeated. Unlike in the main window, the menu tab is added without
// any condition.
Scene PerMonitorScene(const OverlayInputs& in, const WindowFacts& facts, TextMeasure& measure,
                      uint8_t monitorId) {
  LayerBuilder b(measure, facts);
  Scene scene{facts.width, facts.height, {}, false};
  auto add = [&scene](std::optional<Layer> layer) {
    if (layer)
      scene.layers.push_back(std::move(*layer));
  };
  if (in.hudMode != Hud::HudMode::off && in.connection == Connection::connected)
    add(b.HudLayer(in, monitorId));
  add(b.SigningIn(in));
  add(b.Stale(in));
  add(b.Waiting(in));
  add(b.MenuTab(in.menuHintPosition));
  add(b.JoinOverlays(in, monitorId == 0));
  if (monitorId == 0) {
    add(b.UsbBanner(in));
    add(b.AudioBanner(in));
  }
  KeepTopTextsApart(scene);
  scene.animating = b.animating;
  return scene;
}

// Holds the connecting layer alone, so there are no top texts to part. The scene is marked as
// animating from the start because the layer's bar runs for as long as it is shown.
Scene ConnectingScene(const OverlayInputs& in, const WindowFacts& facts, TextMeasure& measure,
                      std::optional<uint8_t> monitorId) {
  LayerBuilder b(measure, facts);
  Scene scene{facts.width, facts.height, {}, true};
  scene.layers.push_back(b.Connecting(in, monitorId));
  return scene;
}

} // namespace Quorvane::Overlay
