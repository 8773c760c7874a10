#include "app/kiosk/DisplayChanges.h"

#include "app/kiosk/TerminalSettings.h"

#include <cmath>
#include <set>

namespace Quorvane::Kiosk {
namespace {

Json Failure(const char* code) {
  return Json{{"ok", false}, {"error", code}};
}

Json Provisional() {
  return Json{{"ok", true}, {"revertInSeconds", DisplayChanges::kRevertAfter.count()}};
}

// The arrangement: every display that shows its own picture (mirrors are drawn by their master).
Layout CurrentLayout(const std::vector<DisplayInfo>& displays) {
  Layout layout;
  for (const DisplayInfo& d : displays)
    if (d.mirrors == 0)
      layout[d.id] = LayoutRect{double(d.x), double(d.y), double(d.width), double(d.height)};
  return layout;
}

std::string Whole(double value) {
  return std::to_string(static_cast<long long>(std::trunc(value)));
}

} // namespace

void DisplayChanges::Log(const std::string& line, std::optional<CSLevel> level) {
  if (env_.log)
    env_.log(line, level);
}

std::optional<DisplayInfo> DisplayChanges::Online(const Json& idValue) {
  std::optional<uint32_t> id = DisplayIdFrom(idValue);
  if (!id)
    return std::nullopt;
  for (DisplayInfo& d : env_.displays->OnlineDisplays())
    if (d.id == *id)
      return d;
  return std::nullopt;
}

std::vector<DisplayState> DisplayChanges::Capture() {
  std::vector<DisplayState> states;
  for (const DisplayInfo& d : env_.displays->OnlineDisplays())
    states.push_back({d.id, d.current, d.x, d.y, d.mirrors});
  return states;
}

bool DisplayChanges::Complete(const DisplayConfiguration& configuration) {
  DisplayConfigurator::Result result = env_.displays->Apply(configuration);
  if (!result.begun)
    return false;
  if (result.code != 0) {
    Log("[Terminal] display configuration refused: " + std::to_string(result.code),
        CSLevel::warning);
    return false;
  }
  return true;
}

void DisplayChanges::Arm(std::vector<DisplayState> before) {
  // Later changes before a confirmation all go back to the state before the first of them.
  if (!before_) {
    before_ = std::move(before);
    onlyOnBefore_ = onlyOn_;
  }
  revertTimer_ = env_.main->PostAfter(kRevertAfter, [this] {
    Revert("not kept within " + std::to_string(kRevertAfter.count()) + "s");
  });
}

Json DisplayChanges::SetLayout(const Json& options) {
  auto it = options.is_object() ? options.find("displays") : options.end();
  if (!options.is_object() || it == options.end() || !it->is_array() || it->empty())
    return Failure("invalid");
  for (const Json& entry : *it)
    if (!entry.is_object())
      return Failure("invalid");
  Layout layout = CurrentLayout(env_.displays->OnlineDisplays());
  for (const Json& entry : *it) {
    std::optional<DisplayInfo> display = Online(entry.contains("id") ? entry["id"] : Json());
    if (!display)
      return Failure("unknown_display");
    auto rect = layout.find(display->id);
    if (rect == layout.end())
      return Failure("mirrored");
    if (!entry.contains("x") || !entry.contains("y") || !entry["x"].is_number() ||
        !entry["y"].is_number())
      return Failure("invalid");
    rect->second.x = std::round(entry["x"].get<double>()); // halves away from zero
    rect->second.y = std::round(entry["y"].get<double>());
  }
  if (std::optional<std::string> problem = LayoutProblem(layout))
    return Json{{"ok", false}, {"error", *problem}};
  DisplayConfiguration configuration;
  configuration.origins = RebaseLayout(layout, env_.displays->MainDisplay());
  std::vector<DisplayState> before = Capture();
  if (!Complete(configuration))
    return Failure("failed");
  std::string line = "[Terminal] display layout:";
  for (const auto& [id, origin] : configuration.origins) // ascending ids
    line += " " + std::to_string(id) + "@" + Whole(origin.x) + "," + Whole(origin.y);
  Log(line);
  Arm(std::move(before));
  return Provisional();
}

Json DisplayChanges::SetTopology(const Json& value) {
  const std::string v = value.is_string() ? value.get<std::string>() : "";
  std::optional<uint32_t> master;
  if (v.rfind("only:", 0) == 0) {
    std::optional<DisplayInfo> display = Online(Json(v.substr(5)));
    if (!display)
      return Failure("unknown_display");
    master = display->id;
  } else if (v == "duplicate") {
    master = env_.displays->MainDisplay();
  } else if (v != "extend") {
    return Failure("invalid");
  }
  std::vector<DisplayInfo> online = env_.displays->OnlineDisplays();
  if (online.size() < 2)
    return Failure("single_display");
  std::vector<DisplayState> before = Capture();
  DisplayConfiguration configuration;
  for (const DisplayInfo& d : online)
    configuration.mirrors[d.id] = !master || d.id == *master ? 0 : *master;
  if (!Complete(configuration))
    return Failure("failed");
  Log("[Terminal] displays: " + v);
  Arm(std::move(before));
  onlyOn_ = v == "extend" || v == "duplicate" ? std::nullopt : master;
  return Provisional();
}

Json DisplayChanges::SetOrientation(const Json& id, const Json& rotation) {
  std::optional<DisplayInfo> display = Online(id);
  if (!display)
    return Failure("unknown_display");
  if (!rotation.is_number())
    return Failure("invalid");
  double degrees = rotation.get<double>();
  // Range-checked before the conversion: a huge number is no rotation.
  if (!(std::fabs(degrees) < 1e9))
    return Failure("invalid");
  long turn = static_cast<long>(degrees);
  if (turn != 0 && turn != 90 && turn != 180 && turn != 270)
    return Failure("invalid");
  if (turn != OrientationOf(display->rotation))
    return Failure("unsupported");
  return Json{{"ok", true}, {"revertInSeconds", 0}};
}

void DisplayChanges::Keep() {
  revertTimer_.Cancel();
  if (!before_)
    return;
  before_.reset();
  Log("[Terminal] display change kept");
}

Json DisplayChanges::Revert(const std::string& reason) {
  revertTimer_.Cancel();
  if (!before_)
    return Json{{"ok", true}};
  std::vector<DisplayState> states = std::move(*before_);
  before_.reset();
  onlyOn_ = onlyOnBefore_;
  bool ok = Restore(states);
  Log("[Terminal] display change reverted (" + reason + ")" +
      (ok ? "" : " \u2014 the restore failed"));
  return ok ? Json{{"ok", true}} : Failure("failed");
}

bool DisplayChanges::Restore(const std::vector<DisplayState>& states) {
  std::set<uint32_t> online;
  for (const DisplayInfo& d : env_.displays->OnlineDisplays())
    online.insert(d.id);
  DisplayConfiguration configuration;
  // Gone displays are skipped; ones that came since are left alone.
  for (const DisplayState& s : states)
    if (online.count(s.id))
      configuration.mirrors[s.id] = online.count(s.mirrorOf) ? s.mirrorOf : 0;
  for (const DisplayState& s : states) {
    if (!online.count(s.id) || online.count(s.mirrorOf))
      continue;
    if (s.mode)
      configuration.modes[s.id] = *s.mode;
    configuration.origins[s.id] = LayoutPoint{double(s.x), double(s.y)};
  }
  return Complete(configuration);
}

void ServeDisplayChanges(TerminalSettings& settings, std::shared_ptr<DisplayChanges> changes) {
  auto first = [](const Json& args, size_t i) {
    return args.is_array() && i < args.size() ? args[i] : Json();
  };
  settings.Serve("setLayout", [changes, first](const Json& args, TerminalSettings::Reply reply) {
    reply(changes->SetLayout(first(args, 0)));
  });
  settings.Serve("setTopology", [changes, first](const Json& args, TerminalSettings::Reply reply) {
    reply(changes->SetTopology(first(args, 0)));
  });
  settings.Serve("setOrientation",
                 [changes, first](const Json& args, TerminalSettings::Reply reply) {
                   reply(changes->SetOrientation(first(args, 0), first(args, 1)));
                 });
  settings.Serve("keepDisplay", [changes](const Json&, TerminalSettings::Reply reply) {
    changes->Keep();
    reply(Json{{"ok", true}});
  });
  settings.Serve("revertDisplay", [changes](const Json&, TerminalSettings::Reply reply) {
    reply(changes->Revert("asked"));
  });
}

} // namespace Quorvane::Kiosk
