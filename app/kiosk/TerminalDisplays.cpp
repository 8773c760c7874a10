/*
 * Turns display descriptions into the JSON replies to the "displays" and "detect" requests.
 * DisplaysReply settles the topology from the mirror links, numbers the displays and builds one
 * record for each. A record holds the display's modes, without duplicates and sorted, and derives
 * a native size and a recommended scale from them. Mode records give sizes in points, turned with
 * the display, while the native mode is picked by pixel count. Nothing is kept between requests;
 * the source is asked again each time. DisplayIdFrom stands apart and reads a display id out of a
 * JSON value.
 */
#include "app/kiosk/TerminalDisplays.h"

#include "app/kiosk/TerminalSettings.h"

#include <algorithm>
#include <charconv>
#include <cmath>

namespace Quorvane::Kiosk {
namespace {

// The largest 32-bit id. A double holds it and the next whole number exactly, so the range checks
// below do not round.
constexpr double kMaxId = 4294967295.0;

// True at 90 and 270 degrees, where width and height change places.
bool QuarterTurned(const DisplayInfo& d) {
  return OrientationOf(d.rotation) % 180 == 90;
}

// Falls back to the pixel size when a mode has no point size. A 3840x2160 mode with 1920x1080
// points on a display turned by 90 degrees is recorded as 1080 wide, 1920 high, scale 200.
Json ModeRecord(const DisplayModeInfo& m, const DisplayInfo& d) {
  int w = m.pointWidth > 0 ? m.pointWidth : m.width;
  int h = m.pointHeight > 0 ? m.pointHeight : m.height;
  if (QuarterTurned(d))
    std::swap(w, h);
  return Json{
      {"width", w}, {"height", h}, {"refresh", EffectiveRefresh(m, d)}, {"scale", ScalePercent(m)}};
}

int64_t IntOr0(const Json& record, const char* key) {
  auto it = record.find(key);
  return it != record.end() && it->is_number_integer() ? it->get<int64_t>() : 0;
}

double NumberOr0(const Json& record, const char* key) {
  auto it = record.find(key);
  return it != record.end() && it->is_number() ? it->get<double>() : 0;
}

int64_t Pixels(const DisplayModeInfo& m) {
  return static_cast<int64_t>(m.width) * m.height;
}

} // namespace

// Accepts an integer, a fraction, which is cut to a whole number, or a decimal string with an
// optional sign; none for other types or ids outside 32 bits. So 7.9 and "+7" both give 7, while
// "7.9", "-5" and "4294967296" give none.
std::optional<uint32_t> DisplayIdFrom(const Json& value) {
  if (value.is_string()) {
    const std::string& text = value.get_ref<const std::string&>();
    std::string_view digits = text;
    if (!digits.empty() && (digits[0] == '+' || digits[0] == '-'))
      digits.remove_prefix(1);
    if (digits.empty() ||
        !std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; }))
      return std::nullopt;
    int64_t parsed = 0;
    auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), parsed);
    // A digit string too long for 64 bits ends here, as from_chars reports it as an error and does
    // not wrap.
    if (error != std::errc() || end != digits.data() + digits.size())
      return std::nullopt;
    if (text[0] == '-')
      parsed = -parsed;
    if (parsed < 0 || parsed > static_cast<int64_t>(kMaxId))
      return std::nullopt;
    return static_cast<uint32_t>(parsed);
  }
  if (value.is_number_unsigned())
    return value.get<uint64_t>() <= kMaxId ? std::optional<uint32_t>(value.get<uint64_t>())
                                           : std::nullopt;
  if (value.is_number()) {
    // The double is range-checked before any conversion: a conversion out of range is undefined.
    double number = value.get<double>();
    // Written as a negated "inside" test so that NaN, which fails every comparison, is refused
    // too. The upper bound lets 4294967295.5 through, which is then cut to the largest id.
    if (!(number > -1.0 && number < kMaxId + 1.0))
      return std::nullopt;
    double whole = std::trunc(number);
    if (whole < 0)
      return std::nullopt;
    return static_cast<uint32_t>(whole);
  }
  return std::nullopt;
}

// Rounds to whole degrees and folds into 0 to 359: -90 gives 270, 450 gives 90, and a value that
// is not finite gives 0.
int OrientationOf(double rotation) {
  if (!std::isfinite(rotation))
    return 0;
  double turned = std::fmod(std::round(rotation), 360.0);
  int degrees = static_cast<int>(turned);
  return degrees < 0 ? degrees + 360 : degrees;
}

// Pixels per point as a percentage: 3840 pixels over 1920 points is 200. Without a usable width
// the answer is 100, which also avoids a division by zero.
int ScalePercent(const DisplayModeInfo& m) {
  int points = m.pointWidth > 0 ? m.pointWidth : m.width;
  if (points < 1)
    return 100;
  return static_cast<int>(std::round(static_cast<double>(m.width) / points * 100.0));
}

// Rounding to two decimals makes 59.9401 and 59.94 the same rate, which the duplicate check in
// DisplayRecord relies on. A mode without a rate takes the screen's, or else 60.
double EffectiveRefresh(const DisplayModeInfo& m, const DisplayInfo& d) {
  if (m.refresh > 0 && std::isfinite(m.refresh))
    return std::round(m.refresh * 100.0) / 100.0;
  return d.screenRefresh > 0 ? d.screenRefresh : 60;
}

// Preferred modes are tried first, and only when there is none do the modes at scale 100 count.
// The most pixels win, and the earlier mode wins a tie.
std::optional<DisplayModeInfo> NativeMode(const std::vector<DisplayModeInfo>& modes) {
  const DisplayModeInfo* best = nullptr;
  for (const DisplayModeInfo& m : modes)
    if (m.preferred && (!best || Pixels(m) > Pixels(*best)))
      best = &m;
  if (!best)
    for (const DisplayModeInfo& m : modes)
      if (ScalePercent(m) == 100 && (!best || Pixels(m) > Pixels(*best)))
        best = &m;
  if (!best)
    return std::nullopt;
  return *best;
}

// Gives only 100 or 200, so callers may divide by it. The platform's default mode decides if there
// is one; a default at 150 gives 100.
int RecommendedScale(const DisplayInfo& d, const std::optional<DisplayModeInfo>& native) {
  for (const DisplayModeInfo& m : d.modes)
    if (m.platformDefault)
      return ScalePercent(m) < 200 ? 100 : 200;
  if (native && d.widthMm > 0) {
    // Pixels per inch from the width in millimetres: 3840 pixels over 600 mm is about 163, so 200;
    // 1920 over 527 mm is about 93, so 100.
    double density = native->width / (d.widthMm / 25.4);
    return density >= 150 ? 200 : 100;
  }
  return 100;
}

// Larger area first, then larger scale, then higher refresh rate. The presence checks matter
// because reading a missing key from a const JSON object is undefined.
bool ModeOrder(const Json& a, const Json& b) {
  int64_t areaA = IntOr0(a, "width") * IntOr0(a, "height");
  int64_t areaB = IntOr0(b, "width") * IntOr0(b, "height");
  if (areaA != areaB)
    return areaA > areaB;
  Json scaleA = a.contains("scale") ? a["scale"] : Json();
  Json scaleB = b.contains("scale") ? b["scale"] : Json();
  if (scaleA == scaleB)
    return NumberOr0(a, "refresh") > NumberOr0(b, "refresh");
  return NumberOr0(a, "scale") > NumberOr0(b, "scale");
}

// Numbers follow ascending ids, not list order, so the ids 40 and 7 get 2 and 1 even if the source
// lists them differently next time.
std::map<uint32_t, int> DisplayNumbers(const std::vector<DisplayInfo>& displays) {
  std::vector<uint32_t> ids;
  for (const DisplayInfo& d : displays)
    ids.push_back(d.id);
  std::sort(ids.begin(), ids.end());
  std::map<uint32_t, int> numbers;
  for (size_t i = 0; i < ids.size(); ++i)
    numbers.emplace(ids[i], static_cast<int>(i) + 1);
  return numbers;
}

namespace {

Json DisplayRecord(size_t index, const DisplayInfo& d, std::optional<uint32_t> chosen,
                   const std::map<uint32_t, int>& numbers) {
  const bool turned = QuarterTurned(d);
  Json modes = Json::array();
  std::vector<std::tuple<int, int, double, int>> seen;
  for (const DisplayModeInfo& m : d.modes) {
    // The key is made of the values before turning, which is enough because one rotation applies
    // to every mode of the display.
    auto key = std::make_tuple(m.width, m.height, EffectiveRefresh(m, d), ScalePercent(m));
    if (std::find(seen.begin(), seen.end(), key) != seen.end())
      continue;
    seen.push_back(key);
    modes.push_back(ModeRecord(m, d));
  }
  std::stable_sort(modes.begin(), modes.end(), ModeOrder);

  std::optional<DisplayModeInfo> native = NativeMode(d.modes);
  int recommended = RecommendedScale(d, native);
  // The native pixels as points at the recommended scale: 3840 at 200 gives 1920. Multiplying in
  // 64 bits comes first, so the division loses nothing early.
  int64_t nativeW = (native ? native->width : d.width) * int64_t{100} / recommended;
  int64_t nativeH = (native ? native->height : d.height) * int64_t{100} / recommended;
  if (turned)
    std::swap(nativeW, nativeH);

  Json record;
  record["id"] = std::to_string(d.id);
  record["name"] = !d.name.empty() ? d.name
                   : d.builtin     ? std::string("Built-in Display")
                                   : "Display " + std::to_string(index + 1);
  record["primary"] = d.primary;
  // When one display is chosen, the others are reported inactive even if the system calls them
  // active.
  record["active"] = d.active && (!chosen || *chosen == d.id);
  record["x"] = d.x;
  record["y"] = d.y;
  if (d.current) {
    Json current = ModeRecord(*d.current, d);
    record["width"] = current["width"];
    record["height"] = current["height"];
    record["refresh"] = current["refresh"];
    record["scale"] = current["scale"];
  } else {
    record["width"] = d.width;
    record["height"] = d.height;
    record["refresh"] = 0;
    record["scale"] = 100;
  }
  record["modes"] = std::move(modes);
  record["scales"] = Json::array();
  auto number = numbers.find(d.id);
  record["number"] = number != numbers.end() ? number->second : static_cast<int>(index) + 1;
  record["native"] = {{"width", nativeW}, {"height", nativeH}};
  record["recommendedScale"] = recommended;
  record["orientation"] = OrientationOf(d.rotation);
  record["orientations"] = Json::array({OrientationOf(d.rotation)});
  record["connection"] = d.builtin ? "internal" : "unknown";
  record["hdr"] = {{"supported", false}, {"enabled", false}};
  return record;
}

} // namespace

// Without mirrors the topology is "extend" for two or more displays, else "single". With mirrors,
// it is "only:1" if onlyOn is 1, display 1 mirrors nothing and all others mirror it; any other
// mirrored set is "duplicate".
Json DisplaysReply(const std::vector<DisplayInfo>& displays, std::optional<uint32_t> onlyOn) {
  std::string topology;
  std::optional<uint32_t> chosen;
  bool anyMirror = std::any_of(displays.begin(), displays.end(),
                               [](const DisplayInfo& d) { return d.mirrors != 0; });
  if (!anyMirror) {
    topology = displays.size() >= 2 ? "extend" : "single";
  } else {
    auto master = std::find_if(displays.begin(), displays.end(),
                               [&](const DisplayInfo& d) { return onlyOn && d.id == *onlyOn; });
    // The order of the tests matters: a found master proves that onlyOn has a value, so the lambda
    // may read it.
    bool only = master != displays.end() && master->mirrors == 0 &&
                std::all_of(displays.begin(), displays.end(), [&](const DisplayInfo& d) {
                  return d.id == *onlyOn || d.mirrors == *onlyOn;
                });
    if (only) {
      topology = "only:" + std::to_string(*onlyOn);
      chosen = onlyOn;
    } else {
      topology = "duplicate";
    }
  }
  std::map<uint32_t, int> numbers = DisplayNumbers(displays);
  Json list = Json::array();
  for (size_t i = 0; i < displays.size(); ++i)
    list.push_back(DisplayRecord(i, displays[i], chosen, numbers));
  return Json{{"ok", true}, {"topology", topology}, {"displays", std::move(list)}};
}

// Both handlers hold the source by shared pointer, so it lives as long as they do. A null source
// counts as no displays and still answers "ok" true.
void ServeDisplays(TerminalSettings& settings, std::shared_ptr<DisplaySource> source, LogFn log) {
  settings.Serve("displays", [source](const Json&, TerminalSettings::Reply reply) {
    reply(DisplaysReply(source ? source->OnlineDisplays() : std::vector<DisplayInfo>{},
                        std::nullopt));
  });
  settings.Serve("detect", [source, log](const Json&, TerminalSettings::Reply reply) {
    size_t count = source ? source->OnlineDisplays().size() : 0;
    if (log)
      log("[Terminal] displays detected: " + std::to_string(count), std::nullopt);
    reply(Json{{"ok", true}});
  });
}

} // namespace Quorvane::Kiosk
