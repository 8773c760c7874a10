// The overlays' texts, palettes, tile grid and hit testing: the parts of the scene that need no
// measuring.
#include "app/ui/overlay/OverlayLayers.h"

#include <algorithm>
#include <cmath>

namespace Quorvane::Overlay {

Rgba Grey(double level, double alpha) {
  return {level, level, level, alpha};
}
Rgba Hex(uint32_t rgb, double alpha) {
  // Each byte is scaled to 0..1, so 0x16181C becomes about 0.086, 0.094 and 0.110. Bits above the
  // low 24 are masked off: the alpha comes from the argument alone.
  return {((rgb >> 16) & 0xFF) / 255.0, ((rgb >> 8) & 0xFF) / 255.0, (rgb & 0xFF) / 255.0, alpha};
}
Rgba WithAlpha(Rgba colour, double alpha) {
  colour.a = alpha;
  return colour;
}
Font Medium(double size) {
  return {size, true, false, 0};
}
Font Regular(double size) {
  return {size, false, false, 0};
}

// With duplicate names the first layer in the list wins. The pointer leads into `layers`, so it
// holds only until that vector changes or the scene goes.
const Layer* Scene::Find(const std::string& name) const {
  for (const Layer& layer : layers)
    if (layer.name == name)
      return &layer;
  return nullptr;
}

// Both loops run backwards, so where frames overlap the later layer wins, and within a layer the
// later area. The hit is a copy carrying the layer's name and hover owner, so it may outlive the
// scene.
std::optional<Hit> HitTest(const Scene& scene, double x, double y) {
  for (auto layer = scene.layers.rbegin(); layer != scene.layers.rend(); ++layer)
    for (auto hit = layer->hits.rbegin(); hit != layer->hits.rend(); ++hit)
      if (hit->frame.Contains(x, y))
        return Hit{layer->name, hit->action, layer->hoverOwner};
  return std::nullopt;
}

std::vector<std::array<int, 4>> InputShapeRects(const Scene& scene) {
  // Converting a double outside int's range is undefined, hence the clamp first. At 1e6 either way
  // the widths and heights below stay within 2e6 and cannot overflow.
  auto whole = [](double v) { return static_cast<int>(std::clamp(v, -1e6, 1e6)); };
  std::vector<std::array<int, 4>> out;
  for (const Layer& layer : scene.layers)
    for (const HitArea& hit : layer.hits) {
      // Edges are rounded outwards so that a partly covered pixel still belongs to the area: a
      // frame from 10.4 to 20.2 gives x 10 and width 11. Overlapping areas are not merged.
      int x0 = whole(std::floor(hit.frame.x)), y0 = whole(std::floor(hit.frame.y));
      int x1 = whole(std::ceil(hit.frame.MaxX())), y1 = whole(std::ceil(hit.frame.MaxY()));
      out.push_back({x0, y0, x1 - x0, y1 - y0});
    }
  return out;
}

std::string MultiScreenText(int windows) {
  return "Streaming to " + std::to_string(windows) + " screen" + (windows == 1 ? "" : "s");
}

// Only reason 1 has a text of its own; every other value, 0 included, gets the general one.
std::string ReconfiguringText(uint16_t reason) {
  return reason == 1 ? "Adjusting display resolution\u2026" : "Reconfiguring desktop\u2026";
}

std::optional<PillText> StalePill(const OverlayInputs& in) {
  if (in.connection != Connection::connected)
    return std::nullopt;
  // A stall alone shows the pill only past 2 s, but past 1 s when the host is known to be
  // restarting. A restart with no stall and no other sign shows nothing.
  bool shown = in.pictureStale || in.networkDelayed ||
               in.health != Health::NetworkHealthState::good || in.connectionStalledSeconds > 2 ||
               in.showReconnectOverlay || (in.hostRebooting && in.connectionStalledSeconds > 1);
  if (!shown)
    return std::nullopt;
  PillText out;
  // The first match names the cause, so a restart hides the network trouble it brings, and trouble
  // on the link hides the stale picture that follows from it. The last branch is reached by a long
  // stall or the reconnect overlay alone.
  if (in.hostRebooting)
    out.title = "Your machine is restarting";
  else if (in.health == Health::NetworkHealthState::unstable)
    out.title = "This device's network connection is unstable";
  else if (in.health == Health::NetworkHealthState::offline)
    out.title = "This device is offline";
  else if (in.networkDelayed)
    out.title = "Network delay";
  else if (in.pictureStale)
    out.title = "The screen has stopped updating";
  else
    out.title = in.reconnectTitle;
  // The detail follows the same order as the title. With both a network delay and a stale picture,
  // the link's label is shown and not the seconds; a label that is just a dash leaves the detail
  // empty, as does the reconnect title.
  if (in.hostRebooting)
    out.detail = "Still connected \u2014 waiting for it to come back. A Windows update can take "
                 "several minutes.";
  else if (in.health != Health::NetworkHealthState::good || in.networkDelayed) {
    if (in.linkMediumLabel != "\u2014")
      out.detail = in.linkMediumLabel;
  } else if (in.pictureStale)
    out.detail =
        "Still connected. No new picture for " + std::to_string(in.pictureStaleSeconds) + "s.";
  return out;
}

std::optional<std::string> SigningInPill(const OverlayInputs& in) {
  if (in.connection != Connection::connected || !in.signingIn)
    return std::nullopt;
  return "Signing you in\u2026";
}

std::optional<std::string> WaitingPill(const OverlayInputs& in) {
  // Signing in is excluded here because SigningInPill covers it, so the two pills are never both
  // returned for the same inputs.
  if (in.connection != Connection::connected || !in.awaitingPicture || in.signingIn)
    return std::nullopt;
  return in.restartReturning ? "Waiting for your machine to come back\u2026"
                             : "Starting your desktop\u2026";
}

// Bit 0 set means the speaker is missing, bit 1 the microphone: 1 gives the sound notice, 2 the
// microphone notice, 3 the one for both. A mask of 0 would land in the first branch, so ask only
// when something is missing.
std::pair<std::string, std::string> MissingAudioNotice(uint16_t mask) {
  if (!(mask & 1))
    return {"Microphone unavailable",
            "Its virtual microphone is not installed, so your microphone cannot be used."};
  if (!(mask & 2))
    return {"No sound from this machine",
            "Its virtual speaker is not installed, so it has no sound to send."};
  return {"No audio on this machine", "Its virtual audio devices are not installed, so it cannot "
                                      "send sound and cannot receive your microphone."};
}

// The bits are those of MissingAudioNotice, bit 0 for the speaker and bit 1 for the microphone.
// Here 0 has a message of its own, the return to normal, so it does not stand for "no banner".
std::string AudioBannerMessage(uint16_t mask) {
  if (mask == 0)
    return "Sound is back on Quorvane audio.";
  if ((mask & 3) == 3)
    return "The remote PC's speaker and microphone aren't using Quorvane audio.";
  if (mask & 1)
    return "The remote PC's speaker isn't using Quorvane audio, so you won't hear it.";
  return "The remote PC's microphone isn't using Quorvane audio, so apps won't hear you.";
}

std::optional<std::string> UsbBannerMessage(const OverlayInputs& in) {
  if (in.connection != Connection::connected || !in.usbPlugPrompt)
    return std::nullopt;
  return *in.usbPlugPrompt + " connected. Use it on the remote machine?";
}

// Rounds up, so 4.2 s left reads 5 and 0 appears only once the deadline is reached. Both times
// must come from the same clock.
int CountdownSeconds(double deadline, double now) {
  double left = std::ceil(deadline - now);
  // Written as a negation so that a NaN also ends as 0 and never reaches the cast; the cap below
  // keeps a far deadline within int.
  if (!(left > 0))
    return 0;
  return static_cast<int>(std::min(left, 1e9));
}

// At most one card is shown: a prompt goes before a choice, and a choice before a wait. The first
// string is the key by which the answer is routed in StreamOverlays::MakeArea, so the two must
// change together. The waiting card offers only Cancel, hence its empty first button.
std::optional<JoinCardText> ActiveJoinCard(const OverlayInputs& in, bool showsPrompt, double now) {
  if (!showsPrompt || in.connection != Connection::connected)
    return std::nullopt;
  JoinCardText card;
  if (in.joinPrompt) {
    std::string n = std::to_string(CountdownSeconds(in.joinPrompt->deadline, now));
    card = {"prompt", in.joinPrompt->deviceName + " wants to connect",
            "Let them join to share this session, or disconnect them. They will take over in " + n +
                "s if you do not answer.",
            "Let them join", "Disconnect them"};
  } else if (in.joinChoice) {
    std::string n = std::to_string(CountdownSeconds(in.joinChoice->deadline, now));
    card = {"choice", "This machine is in use on " + in.joinChoice->deviceName,
            "Taking over disconnects it. You can ask to share instead. Taking over in " + n + "s.",
            "Take over", "Ask to share"};
  } else if (in.joinWait) {
    std::string n = std::to_string(CountdownSeconds(in.joinWait->deadline, now));
    card = {"wait", "Waiting for the other user",
            "This machine is already in use, and the person using it has been asked to let you "
            "join. You will take over in " +
                n + "s if they do not answer.",
            std::nullopt, "Cancel"};
  } else {
    return std::nullopt;
  }
  return card;
}

std::optional<std::string> DevicesBadge(const OverlayInputs& in) {
  if (in.connection != Connection::connected || in.connectedDevices < 2)
    return std::nullopt;
  return std::to_string(in.connectedDevices) + " devices connected";
}

ConnectingText ConnectingTexts(const OverlayInputs& in, std::optional<uint8_t> monitorId) {
  ConnectingText out;
  // Monitor ids count from 0 and the text from 1: id 0 reads "screen 1".
  out.title = monitorId ? "Connecting screen " + std::to_string(*monitorId + 1)
                        : "Connecting to your computer";
  // A width of 0 means the resolution is not known yet, which also holds back the detail line.
  // Once it is known, the step depends on whether a frame has arrived.
  auto [w, h] = in.serverResolution;
  if (w == 0)
    out.step = "Setting up the session";
  else if (in.framesReceived == 0)
    out.step = "Starting the video stream";
  else
    out.step = "Nearly ready";
  if (w != 0)
    out.detail = std::to_string(w) + " \u00d7 " + std::to_string(h) + " \u00b7 " +
                 (in.serverCodec != 0 ? "H.265" : "H.264") + " " + in.colourFormatLabel;
  return out;
}

double BarPhase(double time, double period) {
  // fmod keeps the sign of the time, so a negative one is moved up by a whole turn: time -0.5 with
  // period 2 gives -0.25, then 0.75. The period must not be 0.
  double phase = std::fmod(time, period) / period;
  return phase < 0 ? phase + 1 : phase;
}

// The segment is 0.32 of the width and starts and ends fully outside the bar. For a width of 100
// it goes from -32 at phase 0 through 34 at 0.5 to 100 at 1, so the wrap is not seen.
double BarSegmentX(double phase, double w) {
  return (0.32 * w + w) * phase - 0.32 * w;
}

// A monitor without a frame of its own falls back to the shared one. The pointer leads into `in`
// and must not outlive it.
const Hud::HudFrame* HudFrameFor(const OverlayInputs& in, std::optional<uint8_t> monitorId) {
  if (monitorId) {
    auto it = in.hudByMonitor.find(*monitorId);
    if (it != in.hudByMonitor.end())
      return &it->second;
  }
  return in.hud ? &*in.hud : nullptr;
}

namespace {
// The row pitch is the tile height plus a gap of 72, and the odd rows' shift is half the column
// pitch, which staggers them like bricks. Change the pitches and these together.
constexpr double kTileW = 76, kTileH = 16.862278511476788, kColumnPitch = 140,
                 kRowPitch = 88.86227851147679, kOddShift = 70;
}

WatermarkGrid WatermarkTiles(double width, double height) {
  auto count = [](double extent, double pitch) {
    // Two more than the whole pitches that fit, so that the grid runs past the far edge: 1920 wide
    // gives 13 + 2 = 15 columns, 1080 high 12 + 2 = 14 rows. An infinite or NaN extent gives 1,
    // and 10000 bounds the loops below.
    double whole = std::trunc(extent / pitch);
    if (!std::isfinite(whole))
      return 1;
    return static_cast<int>(std::clamp(whole + 2, 1.0, 10000.0));
  };
  WatermarkGrid grid{count(width, kColumnPitch), count(height, kRowPitch), {}};
  // Centres are stored row by row. Row 1, column 0 lies at x = 38 + 70 = 108 and y = about 88.86 +
  // 8.43 = 97.29.
  for (int r = 0; r < grid.rows; ++r)
    for (int c = 0; c < grid.columns; ++c)
      grid.centres.emplace_back(kColumnPitch * c + kTileW / 2 + (r % 2 ? kOddShift : 0),
                                kRowPitch * r + kTileH / 2);
  return grid;
}

// The inset never falls below 12: a screen inset of 32 gives 40, while 0 gives 12, the same as
// none.
double NotchAwareTopInset(const WindowFacts& facts) {
  if (!facts.screenTopInset)
    return 12;
  return std::max(12.0, *facts.screenTopInset + 8);
}

BrandPalette Brand(bool dark) {
  // The dark value comes first in each pair. The list below fills BrandPalette by position with
  // values of one type, so a swapped pair of entries would still compile. The first colour is the
  // same in both modes.
  auto pick = [dark](uint32_t d, uint32_t l) { return Hex(dark ? d : l); };
  return {Rgba{0, 0.455, 0.886, 1}, pick(0x0A0A0A, 0xFFFFFF), pick(0x16181C, 0xFFFFFF),
          pick(0xFFFFFF, 0x1A1A1A), pick(0xAAAAAA, 0x666666), pick(0x666666, 0x8A8A8A),
          pick(0x2B2F36, 0xE5E5E5)};
}

Rgba FigureColour(Hud::HudGrade grade) {
  switch (grade) {
  case Hud::HudGrade::stale:
    return HudPalette::stale;
  case Hud::HudGrade::warn:
    return HudPalette::warn;
  case Hud::HudGrade::alert:
    return HudPalette::alert;
  default:
    return HudPalette::text;
  }
}

// Stale is the one grade that differs from FigureColour: a status line keeps the plain text
// colour.
Rgba StatusColour(Hud::HudGrade grade) {
  return grade == Hud::HudGrade::stale ? HudPalette::text : FigureColour(grade);
}

// Stale has no colour of its own here and shares the row label's with the ordinary grades.
Rgba EventColour(Hud::HudGrade grade) {
  switch (grade) {
  case Hud::HudGrade::warn:
    return HudPalette::warn;
  case Hud::HudGrade::alert:
    return HudPalette::alert;
  default:
    return HudPalette::rowLabel;
  }
}

} // namespace Quorvane::Overlay
