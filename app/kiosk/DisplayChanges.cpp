/*
 * Applies changes to display modes, positions and mirroring on trial, and puts the old state back
 * unless they are kept in time. A setter checks its input, captures the present state, applies the
 * new one through Complete and only then calls Arm, which stores the captured state and starts the
 * timer. Keep drops the stored state, while Revert, asked for or run by the timer, restores it.
 * SetOrientation stands apart: it only confirms the rotation a display already has.
 * ServeDisplayChanges binds these methods to named requests.
 */
#include "app/kiosk/DisplayChanges.h"

#include "app/kiosk/SavedDisplayLayout.h"
#include "app/kiosk/TerminalSettings.h"

#include <charconv>
#include <cmath>
#include <set>

namespace Quorvane::Kiosk {

DisplayChanges::DisplayChanges(Environment env) : env_(std::move(env)) {}
namespace {

Json Failure(const char* code) {
  return Json{{"ok", false}, {"error", code}};
}

// Tells the caller how long it has to confirm, from the same constant that sets the timer in Arm.
Json Provisional() {
  return Json{{"ok", true}, {"revertInSeconds", DisplayChanges::kRevertAfter.count()}};
}

// The arrangement: every display that shows its own picture (mirrors are drawn by their master).
// A display that is connected but switched off takes no place: counting it would leave an empty
// rectangle apart from the rest and every arrangement would read as detached.
Layout CurrentLayout(const std::vector<DisplayInfo>& displays) {
  Layout layout;
  for (const DisplayInfo& d : displays)
    if (d.mirrors == 0 && d.active && d.width > 0 && d.height > 0)
      layout[d.id] = LayoutRect{double(d.x), double(d.y), double(d.width), double(d.height)};
  return layout;
}

// For log lines: 1920.0 becomes "1920", where std::to_string on the double would give
// "1920.000000".
std::string Whole(double value) {
  return std::to_string(static_cast<long long>(std::trunc(value)));
}

// 90 and 270 both leave 90 (270 % 180 = 90), while 0 and 180 leave 0.
bool QuarterTurned(const DisplayInfo& d) {
  return OrientationOf(d.rotation) % 180 == 90;
}

// A page number as an integer: anything but a number, or one out of range, is 0.
int IntOption(const Json& options, const char* key) {
  auto it = options.find(key);
  if (it == options.end() || !it->is_number())
    return 0;
  double value = it->get<double>();
  // Checked before the cast, because converting a double that int can't hold is undefined.
  // Fractions are cut: 1920.7 gives 1920.
  return std::fabs(value) < 1e9 ? static_cast<int>(value) : 0;
}

double NumberOption(const Json& options, const char* key) {
  auto it = options.find(key);
  return it != options.end() && it->is_number() ? it->get<double>() : 0;
}

} // namespace

// Finds the listed mode with exactly the wanted size and scale, then chooses among those by
// refresh rate. A size, scale or rate of zero or less counts as not given: size and scale then
// come from the current mode, so without a current mode there is no answer.
std::optional<DisplayModeInfo> FindMode(const DisplayInfo& display, int width, int height,
                                        int scale, double refresh) {
  if (!display.current)
    return std::nullopt;
  const DisplayModeInfo& current = *display.current;
  // Callers give the size as seen on the turned screen, but modes are listed unturned: 1080x1920
  // is looked up as 1920x1080. The swap must precede the defaults below, which come from the
  // current mode and are already unturned.
  if (QuarterTurned(display))
    std::swap(width, height);
  if (width <= 0)
    width = current.pointWidth > 0 ? current.pointWidth : current.width;
  if (height <= 0)
    height = current.pointHeight > 0 ? current.pointHeight : current.height;
  if (scale <= 0)
    scale = ScalePercent(current);
  const double currentRate = EffectiveRefresh(current, display);
  std::optional<DisplayModeInfo> best;
  for (const DisplayModeInfo& m : display.modes) {
    // Sizes are compared in points; a mode without a point size counts with its pixels.
    int w = m.pointWidth > 0 ? m.pointWidth : m.width;
    int h = m.pointHeight > 0 ? m.pointHeight : m.height;
    double rate = EffectiveRefresh(m, display);
    if (w != width || h != height || ScalePercent(m) != scale)
      continue;
    // Half a hertz of tolerance lets a request for 60 match 59.94. Written as a negation so that a
    // NaN rate is rejected too.
    if (refresh > 0 && !(std::fabs(rate - refresh) < 0.5))
      continue;
    if (!best) {
      best = m;
      continue;
    }
    double bestRate = EffectiveRefresh(*best, display);
    bool better;
    // Both candidates are within the tolerance here, so the faster one wins: 60 asked, with 59.94
    // and 60 listed, gives 60.
    if (refresh > 0) {
      better = rate > bestRate;
    } else {
      // With no rate asked, the current rate is kept if the new size offers it, else the highest
      // is taken. At 60 now, a choice of 60 and 144 gives 60; at 75 now, it gives 144.
      bool isCurrent = rate == currentRate, bestIsCurrent = bestRate == currentRate;
      better = isCurrent != bestIsCurrent ? isCurrent : rate > bestRate;
    }
    if (better)
      best = m;
  }
  return best;
}

std::string ModeDescription(const DisplayModeInfo& mode, const DisplayInfo& display) {
  char rate[64];
  auto [end, ec] = std::to_chars(rate, rate + sizeof rate, EffectiveRefresh(mode, display));
  std::string text(rate, ec == std::errc() ? end : rate);
  if (text.find_first_of(".en") == std::string::npos)
    text += ".0";
  return std::to_string(mode.width) + "x" + std::to_string(mode.height) + "@" + text;
}

void DisplayChanges::Log(const std::string& line, std::optional<CSLevel> level) {
  env_.log(line, level);
}

// Asks for the display list anew on each call, so an id whose display has since gone gives
// nothing, just like an unreadable id.
std::optional<DisplayInfo> DisplayChanges::Online(const Json& idValue) {
  std::optional<uint32_t> id = DisplayIdFrom(idValue);
  if (!id)
    return std::nullopt;
  for (DisplayInfo& d : env_.displays->OnlineDisplays())
    if (d.id == *id)
      return d;
  return std::nullopt;
}

// Includes mirrored and switched-off displays, which CurrentLayout leaves out, because Restore
// needs their mirroring as well.
std::vector<DisplayState> DisplayChanges::Capture() {
  std::vector<DisplayState> states;
  for (const DisplayInfo& d : env_.displays->OnlineDisplays())
    states.push_back({d.id, d.current, d.x, d.y, d.mirrors});
  return states;
}

// The one place where a configuration is applied, for new changes and for restores alike. The
// layout is saved after each success, even while on trial; a revert passes through here too and so
// saves the restored layout over it.
bool DisplayChanges::Complete(const DisplayConfiguration& configuration) {
  DisplayConfigurator::Result result = env_.displays->Apply(configuration);
  if (!result.begun)
    return false;
  if (result.code != 0) {
    Log("[Terminal] display configuration refused: " + std::to_string(result.code),
        CSLevel::warning);
    return false;
  }
  SaveDisplayLayout(*env_.displays, *env_.settings);
  return true;
}

void DisplayChanges::Arm(std::vector<DisplayState> before) {
  // Later changes before a confirmation all go back to the state before the first of them.
  if (!before_) {
    before_ = std::move(before);
    // Still the value from before the change, because SetTopology assigns onlyOn_ only after
    // calling Arm.
    onlyOnBefore_ = onlyOn_;
  }
  // Posted for each applied change, while before_ stays with the first unconfirmed one.
  revertTimer_ = env_.main->PostAfter(kRevertAfter, [this] {
    Revert("not kept within " + std::to_string(kRevertAfter.count()) + "s");
  });
}

// Changes one display's mode, makes it the main one, or both. Every refusal comes before Capture,
// so a bad request leaves the screens and any pending trial as they were.
Json DisplayChanges::SetDisplay(const Json& options) {
  if (!options.is_object())
    return Failure("unknown_display");
  std::optional<DisplayInfo> display = Online(options.contains("id") ? options["id"] : Json());
  if (!display)
    return Failure("unknown_display");
  auto primaryIt = options.find("primary");
  const bool primary =
      primaryIt != options.end() && primaryIt->is_boolean() && primaryIt->get<bool>();
  const int width = IntOption(options, "width"), height = IntOption(options, "height"),
            scale = IntOption(options, "scale");
  const double refresh = NumberOption(options, "refresh");
  std::optional<DisplayModeInfo> mode;
  // Zero stands for "not given". One positive value is enough to search for a mode; with none, the
  // request must at least ask for `primary`.
  if (width > 0 || height > 0 || scale > 0 || refresh > 0) {
    mode = FindMode(*display, width, height, scale, refresh);
    if (!mode)
      return Failure("unsupported_mode");
  } else if (!primary) {
    return Failure("invalid");
  }
  // A mirroring display has no rectangle in the layout, so nothing can be rebased on it.
  if (primary && display->mirrors != 0)
    return Failure("mirrored");

  const uint32_t id = display->id, main = env_.displays->MainDisplay();
  Layout layout = CurrentLayout(env_.displays->OnlineDisplays());
  DisplayConfiguration configuration;
  auto rect = layout.find(id);
  // A display that mirrors or is switched off has no rectangle: its mode is set and no origins are
  // touched.
  if (mode && rect != layout.end()) {
    double w = mode->pointWidth > 0 ? mode->pointWidth : mode->width;
    double h = mode->pointHeight > 0 ? mode->pointHeight : mode->height;
    // Layout rectangles are as seen on screen: a 1920x1080 mode on a quarter-turned display takes
    // up 1080x1920.
    if (QuarterTurned(*display))
      std::swap(w, h);
    // Neighbours only need to move when the size in points changes. Going from 60 to 75 Hz at the
    // same size leaves the origins empty, unless the display is also to become main, which is done
    // by rebasing the layout on it.
    if (w != rect->second.width || h != rect->second.height)
      configuration.origins = RebaseLayout(ResizeLayout(layout, id, w, h), primary ? id : main);
    else if (primary && id != main)
      configuration.origins = RebaseLayout(layout, id);
  } else if (primary && id != main) {
    configuration.origins = RebaseLayout(layout, id);
  }
  if (mode)
    configuration.modes[id] = *mode;
  std::vector<DisplayState> before = Capture();
  if (!Complete(configuration))
    return Failure("failed");
  Log("[Terminal] display " + std::to_string(id) + ": " +
      (mode ? ModeDescription(*mode, *display) : std::string("unchanged")) +
      (primary ? ", main" : ""));
  // Reached only after success, so a failed change neither replaces nor prolongs a trial already
  // pending.
  Arm(std::move(before));
  return Provisional();
}

// Moves the named displays and leaves the others where they are. All edits go to a copy of the
// layout, so an error in a later entry discards the earlier ones. If an id appears twice, its last
// entry counts.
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
    // Online but without a rectangle: the display mirrors another, is switched off or has no size.
    if (rect == layout.end())
      return Failure("mirrored");
    if (!entry.contains("x") || !entry.contains("y") || !entry["x"].is_number() ||
        !entry["y"].is_number())
      return Failure("invalid");
    rect->second.x = std::round(entry["x"].get<double>()); // halves away from zero
    rect->second.y = std::round(entry["y"].get<double>());
  }
  // Judged once all entries are in: when two displays trade places, both briefly share one
  // position in the copy.
  if (std::optional<std::string> problem = LayoutProblem(layout))
    return Json{{"ok", false}, {"error", *problem}};
  DisplayConfiguration configuration;
  // Rebased on the present main display, as moving displays is not a request for another main one.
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

// Takes "extend", "duplicate" or "only:" followed by a display id. The last two both make every
// other display mirror one master; they differ in which master, and in what onlyOn_ remembers.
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
  // With displays 1, 2 and 3, "only:2" sets 1 and 3 to mirror 2, and 2 to 0, meaning its own
  // picture. "extend" has no master and sets all to 0.
  for (const DisplayInfo& d : online)
    configuration.mirrors[d.id] = !master || d.id == *master ? 0 : *master;
  if (!Complete(configuration))
    return Failure("failed");
  Log("[Terminal] displays: " + v);
  Arm(std::move(before));
  // Must follow Arm, which saves the old value for Revert. "duplicate" has a master as well but
  // clears this, since no single display was chosen.
  onlyOn_ = v == "extend" || v == "duplicate" ? std::nullopt : master;
  return Provisional();
}

// Turns nothing: the rotation the display already has is accepted, another quarter turn is
// "unsupported" and anything else "invalid". With nothing applied there is nothing to confirm,
// hence zero seconds.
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

// Dropping the stored state makes the present one final; the next change captures a new starting
// point. Does nothing more when no trial is pending.
void DisplayChanges::Keep() {
  revertTimer_.Cancel();
  if (!before_)
    return;
  before_.reset();
  Log("[Terminal] display change kept");
}

// Answers ok when nothing is pending, so asking after the timer has already fired does no harm.
Json DisplayChanges::Revert(const std::string& reason) {
  revertTimer_.Cancel();
  if (!before_)
    return Json{{"ok", true}};
  std::vector<DisplayState> states = std::move(*before_);
  // A moved-from optional still holds a value, so it has to be emptied explicitly. This happens
  // before the restore, so a failed one is not tried again by a later call.
  before_.reset();
  onlyOn_ = onlyOnBefore_;
  bool ok = Restore(states);
  Log("[Terminal] display change reverted (" + reason + ")" +
      (ok ? "" : " \u2014 the restore failed"));
  return ok ? Json{{"ok", true}} : Failure("failed");
}

// Rebuilds the captured state from the displays that are still online, in two passes: mirroring
// for all of them, then mode and position for those that show their own picture.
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
    // A display whose master is online follows it and needs no mode or place. If 2 mirrored 1 and
    // 1 is gone, 2 gets mirroring 0 above and its own mode and origin here.
    if (!online.count(s.id) || online.count(s.mirrorOf))
      continue;
    if (s.mode)
      configuration.modes[s.id] = *s.mode;
    configuration.origins[s.id] = LayoutPoint{double(s.x), double(s.y)};
  }
  return Complete(configuration);
}

// Each handler holds a share of `changes`, so the object lives as long as any handler does.
void ServeDisplayChanges(TerminalSettings& settings, std::shared_ptr<DisplayChanges> changes) {
  // A missing argument becomes JSON null, which the setters check for like any other wrong type,
  // so short argument lists need no handling here.
  auto first = [](const Json& args, size_t i) {
    return args.is_array() && i < args.size() ? args[i] : Json();
  };
  settings.Serve("setDisplay", [changes, first](const Json& args, TerminalSettings::Reply reply) {
    reply(changes->SetDisplay(first(args, 0)));
  });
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
  // The reason only goes to the log, where it tells a requested revert from one by the timer.
  settings.Serve("revertDisplay", [changes](const Json&, TerminalSettings::Reply reply) {
    reply(changes->Revert("asked"));
  });
}

} // namespace Quorvane::Kiosk
