#pragma once
// The heads-up display's frame as the HUD views draw it, with its grades. The input and the
// samples it is drawn from are the shared records of app/hudrecords/HudRecords.h.
//
// Threads: plain values; no sharing.

#include "app/hudrecords/HudRecords.h"

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace Quorvane::Hud {

std::optional<HudMode> HudModeFromRaw(int64_t raw);

// Raw order is severity order.
enum class HudGrade : uint8_t { none = 0, ok = 1, stale = 2, warn = 3, alert = 4 };
std::optional<HudGrade> HudGradeFromRaw(int64_t raw);
inline HudGrade Worse(HudGrade a, HudGrade b) {
  return a > b ? a : b;
}
inline bool Bad(HudGrade g) {
  return g == HudGrade::warn || g == HudGrade::alert;
}

struct HudSimple {
  std::string status;
  HudGrade statusGrade = HudGrade::none;
  std::string fps;
  HudGrade fpsGrade = HudGrade::none;
  std::string bitrate;
  HudGrade bitrateGrade = HudGrade::none;
  std::string latency;
  HudGrade latencyGrade = HudGrade::none;
  std::string detail;
  bool operator==(const HudSimple&) const = default;
};

struct HudDevRow {
  std::string label, value;
  HudGrade grade = HudGrade::none;
  bool operator==(const HudDevRow&) const = default;
};

struct HudDevSection {
  std::string title;
  std::vector<HudDevRow> rows;
  bool operator==(const HudDevSection&) const = default;
};

struct HudDevEvent {
  std::string time, text;
  HudGrade grade = HudGrade::none;
  bool operator==(const HudDevEvent&) const = default;
};

struct HudEventLog {
  int64_t generation = -1;
  std::string summary;
  std::vector<HudDevEvent> rows;
  bool operator==(const HudEventLog&) const = default;
};

struct HudFrame {
  HudMode mode = HudMode::off;
  bool noSession = false;
  HudSimple simple;
  std::vector<HudDevSection> sections;
  HudEventLog events;
  double topPad = 40, devH = 720;
  std::vector<std::string> copyTail;

  // The frame as plain text for the clipboard; the event log comes as lines.
  std::string CopyText(const std::vector<std::string>& eventLines) const;
  // The event log is compared by generation only.
  bool operator==(const HudFrame& other) const;
};

} // namespace Quorvane::Hud
