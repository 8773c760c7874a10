/*
 * Checks raw numbers before they become modes or grades, turns a HudFrame into plain text for the
 * clipboard, and decides when two frames count as equal. CopyText puts the simple figures first
 * and, in developer mode, adds the sections in fixed-width columns, the event lines and the tail.
 */
#include "app/ui/hud/HudModel.h"

#include "app/ui/hud/HudFormat.h"

#include <algorithm>

namespace Quorvane::Hud {

std::optional<HudMode> HudModeFromRaw(int64_t raw) {
  if (raw < 0 || raw > 2)
    return std::nullopt;
  return static_cast<HudMode>(raw);
}

std::optional<HudGrade> HudGradeFromRaw(int64_t raw) {
  if (raw < 0 || raw > 4)
    return std::nullopt;
  return static_cast<HudGrade>(raw);
}

namespace {

std::string Fit(const std::string& text, size_t width, bool padLeft) {
  const size_t n = GraphemeCount(text);
  if (n >= width)
    return GraphemePrefix(text, width);
  const std::string pad(width - n, ' ');
  return padLeft ? pad + text : text + pad;
}

} // namespace

std::string HudFrame::CopyText(const std::vector<std::string>& eventLines) const {
  if (noSession)
    return "\u2014 not connected \u2014";
  std::vector<std::string> lines{
      simple.status, simple.fps + " fps   " + simple.bitrate + " Mbps   " + simple.latency + " ms",
      simple.detail};
  if (mode == HudMode::dev) {
    for (const auto& section : sections) {
      lines.emplace_back();
      lines.push_back(section.title);
      for (const auto& row : section.rows)
        lines.push_back("  " + Fit(row.label, 26, false) + Fit(row.value, 22, true));
    }
    lines.emplace_back();
    lines.push_back("EVENTS  " + events.summary);
    lines.insert(lines.end(), eventLines.begin(), eventLines.end());
    lines.emplace_back();
    lines.insert(lines.end(), copyTail.begin(), copyTail.end());
  }
  std::string out;
  for (size_t i = 0; i < lines.size(); ++i) {
    if (i)
      out += '\n';
    out += lines[i];
  }
  return out;
}

// A changed log goes unnoticed unless its generation changes too.
bool HudFrame::operator==(const HudFrame& o) const {
  return mode == o.mode && noSession == o.noSession && simple == o.simple &&
         sections == o.sections && events.generation == o.events.generation && topPad == o.topPad &&
         devH == o.devH && copyTail == o.copyTail;
}

} // namespace Quorvane::Hud
