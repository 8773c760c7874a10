// The HUD panels: the simple panel and the scrolling developer panel, hung from the top right.
#include "app/ui/overlay/OverlayLayers.h"

#include <algorithm>

namespace Quorvane::Overlay {

namespace {

// The inner width is the panel's width less 14 points of padding on both sides: 400 - 28 = 372.
constexpr double kRowH = 18, kTitleH = 26, kDevW = 400, kDevInner = 372;

Font Heading() {
  return Medium(12);
}
Font Body() {
  return Regular(12);
}
Font Mono() {
  return Font{12, false, true, 0};
}

Node Panel(Rect frame, double radius) {
  Node node;
  node.frame = frame;
  node.radius = radius;
  node.fill = HudPalette::panelFill;
  node.stroke = HudPalette::panelStroke;
  node.strokeWidth = 1;
  return node;
}

} // namespace

// Returns the height of all the rows, then the height there is to show them in. The sum has to
// count the same titles and rows that DeveloperPanel emits, or scrolling would stop short or run
// past the end. Two sections of 3 and 5 rows with 4 events give 3 * 26 + 12 * 18 = 294 points.
std::pair<double, double> DeveloperPanelExtent(const Hud::HudFrame& frame) {
  double content = kTitleH + kRowH * static_cast<double>(frame.events.rows.size());
  for (const auto& section : frame.sections)
    content += kTitleH + kRowH * static_cast<double>(section.rows.size());
  return {content, std::max(0.0, frame.devH - 28)};
}

// The steps of cy add up to the fixed height: 16 + 16 + 8 + 32 + 14 + 14 + 14 + 16 = 130. Changing
// one of them means changing the panel's height too.
void LayerBuilder::SimplePanel(Layer& layer, const Hud::HudSimple& simple, double x, double y) {
  layer.nodes.push_back(Panel({x, y, 280, 130}, 14));
  double cx = x + 16, cy = y + 16;
  layer.nodes.push_back(
      TextNode(simple.status, Heading(), StatusColour(simple.statusGrade), {cx, cy, 248, 16}));
  cy += 16 + 8;
  const double cell = 248.0 / 3;
  // Kept in the same order as the units below, since both loops place column i by its index.
  const std::pair<const std::string*, Hud::HudGrade> figures[] = {
      {&simple.fps, simple.fpsGrade},
      {&simple.bitrate, simple.bitrateGrade},
      {&simple.latency, simple.latencyGrade}};
  for (int i = 0; i < 3; ++i)
    layer.nodes.push_back(TextNode(*figures[i].first, Medium(26), FigureColour(figures[i].second),
                                   {cx + cell * i, cy, cell, 32}));
  cy += 32;
  const char* units[] = {"fps", "Mbps", "ms"};
  for (int i = 0; i < 3; ++i)
    layer.nodes.push_back(
        TextNode(units[i], Body(), HudPalette::dim, {cx + cell * i, cy, cell, 14}));
  cy += 14 + 14;
  layer.nodes.push_back(TextNode(simple.detail, Body(), HudPalette::dim, {cx, cy, 248, 14}));
}

void LayerBuilder::DeveloperPanel(Layer& layer, const Hud::HudFrame& frame, double x, double y) {
  layer.nodes.push_back(Panel({x, y, kDevW, frame.devH}, 12));
  auto [content, visible] = DeveloperPanelExtent(frame);
  // The inner max keeps the upper bound from falling below zero when everything fits, which
  // std::clamp does not allow. With 600 points of content and 372 visible, the scroll stays within
  // 0 to 228.
  double scroll = std::clamp(f_.devScroll, 0.0, std::max(0.0, content - visible));
  Rect viewport{x + 14, y + 14, kDevInner, visible};
  double cy = viewport.y - scroll;
  // Callers advance cy whether or not the row was kept, so skipped rows still take up their
  // height. The clip cuts the rows that are partly scrolled out.
  auto emit = [&](Node node) {
    // Rows wholly outside the viewport are not drawn at all.
    if (node.frame.MaxY() <= viewport.y || node.frame.y >= viewport.MaxY())
      return;
    node.clip = viewport;
    layer.nodes.push_back(std::move(node));
  };
  auto title = [&](const std::string& text) {
    Font font = Heading();
    font.tracking = 1.1;
    double lh = m_.LineHeight(font);
    emit(TextNode(text, font, HudPalette::dim, {viewport.x, cy + kTitleH - lh, kDevInner, lh}));
    cy += kTitleH;
  };
  for (const auto& section : frame.sections) {
    title(section.title);
    for (const auto& row : section.rows) {
      // Label, gap and value fill the inner width: 176 + 12 + 184 = 372.
      emit(TextNode(row.label, Body(), HudPalette::rowLabel, {viewport.x, cy, 176, kRowH}));
      emit(TextNode(row.value, Mono(), FigureColour(row.grade), {viewport.x + 188, cy, 184, kRowH},
                    Node::Align::trailing));
      cy += kRowH;
    }
  }
  title("EVENTS  \u00b7  " + frame.events.summary);
  for (const auto& event : frame.events.rows) {
    emit(TextNode(event.time, Mono(), HudPalette::dim, {viewport.x, cy, 60, kRowH}));
    emit(TextNode(event.text, Body(), EventColour(event.grade), {viewport.x + 70, cy, 302, kRowH}));
    cy += kRowH;
  }
  // Both tests also keep the divisions below from dividing by zero.
  if (content > visible && visible > 0) {
    // The scroll indicator: a thin capsule at the viewport's right edge.
    double h = std::max(20.0, visible * visible / content);
    // The bar's free travel is shared out by how far the content is scrolled. With 744 points of
    // content and 372 visible the bar is 186 high, and at the full scroll of 372 it starts 186
    // down.
    double top = viewport.y + (visible - h) * (scroll / (content - visible));
    Node bar;
    bar.frame = {viewport.MaxX() + 6, top, 4, h};
    bar.radius = 2;
    bar.fill = Rgba{1, 1, 1, 0.25};
    layer.nodes.push_back(bar);
  }
  // The whole panel holds the pointer (hover, scrolling, clicks): none of it reaches the machine.
  layer.hits.push_back({{x, y, kDevW, frame.devH}, ""});
}

std::optional<Layer> LayerBuilder::GetHud(const OverlayInputs& in,
                                          std::optional<uint8_t> monitorId) {
  Layer layer;
  layer.name = "hud";
  const Hud::HudFrame* frame = HudFrameFor(in, monitorId);
  if (!frame)
    return layer; // the row is there (and measures the window), with no panel
  if (frame->mode == Hud::HudMode::dev) {
    // Set for the developer panel alone: the simple panel adds no hit area, so it does not take
    // the pointer.
    layer.hoverOwner = Names::kOwnerHud;
    DeveloperPanel(layer, *frame, f_.width - 12 - kDevW, frame->topPad);
  } else {
    SimplePanel(layer, frame->simple, f_.width - 12 - 280, frame->topPad);
  }
  return layer;
}

} // namespace Quorvane::Overlay
