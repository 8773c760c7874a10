/*
 * Gives the menu tab its shape, place and colours, from a tenant's stored choice and from how
 * bright the video behind it is. A settings value is parsed into a spec, from which the style
 * methods derive sizes and PlaceMenuTab the rectangles. The backdrop keeps the newest frame and
 * the tab's region, measures the luma there at spaced intervals, and reports a changed verdict
 * through onMain. Frames, region updates and samples meet under one mutex, which is let go while
 * measuring.
 */
#include "app/ui/overlay/MenuHint.h"

#include "platform/settings/Settings.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>

namespace Quorvane::Overlay {

const char* RawValue(MenuTabShape shape) {
  switch (shape) {
  case MenuTabShape::pill:
    return "pill";
  case MenuTabShape::tab:
    return "tab";
  case MenuTabShape::halfCircle:
    break;
  }
  return "halfCircle";
}

namespace {

constexpr std::pair<const char*, double> kSizes[] = {
    {"small", 0.8}, {"standard", 1.0}, {"large", 1.4}, {"xlarge", 1.8}};

std::optional<double> SizeScale(std::string_view size) {
  for (const auto& [name, scale] : kSizes)
    if (size == name)
      return scale;
  return std::nullopt;
}

const std::string* StringAt(const nlohmann::json& object, const char* key) {
  auto it = object.find(key);
  if (it == object.end() || !it->is_string())
    return nullptr;
  return it->get_ptr<const std::string*>();
}

} // namespace

std::optional<Rgba> MenuTabSpec::ParseColor(std::string_view text) {
  if (text.size() != 7 || text[0] != '#')
    return std::nullopt;
  std::string_view digits = text.substr(1);
  // The number reader takes a leading "+", and a "-" only when the value is zero.
  bool negative = false;
  // The sign is stripped by hand because from_chars reads none for an unsigned type. "#-00000" is
  // therefore black, "#-00001" is refused, and "#+FFFFF" reads as 0x0FFFFF.
  if (!digits.empty() && (digits[0] == '+' || digits[0] == '-')) {
    negative = digits[0] == '-';
    digits.remove_prefix(1);
  }
  if (digits.empty())
    return std::nullopt;
  uint32_t value = 0;
  auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), value, 16);
  if (error != std::errc() || end != digits.data() + digits.size() || (negative && value != 0))
    return std::nullopt;
  return Rgba{((value >> 16) & 0xFF) / 255.0, ((value >> 8) & 0xFF) / 255.0, (value & 0xFF) / 255.0,
              1};
}

// Judges each field alone: an unknown shape, size or colour keeps its default while the others are
// still taken, and a value that is no object gives the whole default.
MenuTabSpec MenuTabSpec::From(const nlohmann::json* value) {
  MenuTabSpec spec;
  if (!value || !value->is_object())
    return spec;
  if (const std::string* shape = StringAt(*value, "shape")) {
    if (*shape == "pill")
      spec.shape = MenuTabShape::pill;
    else if (*shape == "tab")
      spec.shape = MenuTabShape::tab;
  }
  if (const std::string* size = StringAt(*value, "size"); size && SizeScale(*size))
    spec.size = *size;
  if (const std::string* color = StringAt(*value, "color"); color && ParseColor(*color)) {
    // Upper case makes "#ff8000" and "#FF8000" the same spec, so Apply sees no change between
    // them.
    std::string upper = *color;
    std::transform(upper.begin(), upper.end(), upper.begin(),
                   [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
    spec.color = upper;
  }
  return spec;
}

nlohmann::json MenuTabSpec::Dictionary() const {
  nlohmann::json out = {{"shape", RawValue(shape)}, {"size", size}};
  if (color)
    out["color"] = *color;
  return out;
}

double MenuTabSpec::Scale() const {
  return std::clamp(SizeScale(size).value_or(1.0), 0.8, 1.8);
}

double MenuHintStyle::ScaledDiameter() const {
  return tenant.Scale() * diameter;
}

double MenuHintStyle::TabWidth() const {
  switch (tenant.shape) {
  case MenuTabShape::pill:
    return ScaledDiameter() * 2.5;
  case MenuTabShape::tab:
    return ScaledDiameter() * 2;
  case MenuTabShape::halfCircle:
    break;
  }
  return ScaledDiameter();
}

double MenuHintStyle::VisibleHeight() const {
  switch (tenant.shape) {
  case MenuTabShape::pill:
    return ScaledDiameter() * 0.5;
  case MenuTabShape::tab:
    return ScaledDiameter() * 0.6;
  case MenuTabShape::halfCircle:
    break;
  }
  return ScaledDiameter() * visibleFraction;
}

double MenuHintStyle::CornerRadius() const {
  switch (tenant.shape) {
  case MenuTabShape::pill:
    return ScaledDiameter() * 0.25;
  case MenuTabShape::tab:
    return ScaledDiameter() * 0.2;
  case MenuTabShape::halfCircle:
    break;
  }
  return ScaledDiameter() * 0.5;
}

// Grows by as much as the tab outgrows the unscaled diameter, and never falls below hitWidth. With
// a diameter of 40, say, a large pill is 40 * 1.4 * 2.5 = 140 wide and adds 100; a small half
// circle is 32 and adds nothing.
double MenuHintStyle::HitAreaWidth() const {
  return std::max(hitWidth, hitWidth + TabWidth() - diameter);
}

double MenuHintStyle::HitAreaHeight() const {
  return std::max(hitHeight, hitHeight + VisibleHeight() - diameter * visibleFraction);
}

// PlaceMenuTab centres the tab in its hit area, so half the spare width is taken off here to leave
// the tab itself sideInset from the edge. The result is negative when that half exceeds sideInset,
// and the area then reaches past the edge.
double MenuHintStyle::PlacedSideInset() const {
  return sideInset - 0.5 * (HitAreaWidth() - TabWidth());
}

TabLook MenuTabLook(const MenuHintStyle& style, bool hovered, bool onDark) {
  if (style.tenant.color) {
    if (auto colour = MenuTabSpec::ParseColor(*style.tenant.color)) {
      // "#FF8000" gives 0.2126 + 0.7152 * 0.502 = 0.57, above one half, so it gets a black stroke.
      double luma = 0.2126 * colour->r + 0.7152 * colour->g + 0.0722 * colour->b;
      return {
          WithAlpha(*colour, hovered ? style.customFillOpacityHover : style.customFillOpacityRest),
          luma > 0.5 ? Rgba{0, 0, 0, 1} : Rgba{1, 1, 1, 1}, style.customStrokeWidth};
    }
  }
  if (onDark)
    return {
        Grey(style.darkFillGray, hovered ? style.darkFillOpacityHover : style.darkFillOpacityRest),
        Grey(style.darkStrokeGray,
             hovered ? style.darkStrokeOpacityHover : style.darkStrokeOpacityRest),
        style.strokeWidth};
  return {Grey(style.fillGray, hovered ? style.fillOpacityHover : style.fillOpacityRest),
          Grey(style.strokeGray, hovered ? style.strokeOpacityHover : style.strokeOpacityRest),
          style.strokeWidth};
}

namespace {
Rgba Mix(const Rgba& a, const Rgba& b, double k) {
  return {a.r + (b.r - a.r) * k, a.g + (b.g - a.g) * k, a.b + (b.b - a.b) * k,
          a.a + (b.a - a.a) * k};
}
TabLook Mix(const TabLook& a, const TabLook& b, double k) {
  return {Mix(a.fill, b.fill, k), Mix(a.stroke, b.stroke, k),
          a.strokeWidth + (b.strokeWidth - a.strokeWidth) * k};
}
} // namespace

// Mixes along hover on each background first, then between the backgrounds, so both transitions
// can be under way at once. Hover 0.5 and dark 0.25 weigh the two light looks 0.375 each and the
// two dark ones 0.125 each. Clamping keeps an overshooting value from pushing colours past their
// ends.
TabLook MixedTabLook(const MenuHintStyle& style, double hover, double dark) {
  hover = std::clamp(hover, 0.0, 1.0);
  dark = std::clamp(dark, 0.0, 1.0);
  TabLook light = Mix(MenuTabLook(style, false, false), MenuTabLook(style, true, false), hover);
  TabLook onDark = Mix(MenuTabLook(style, false, true), MenuTabLook(style, true, true), hover);
  return Mix(light, onDark, dark);
}

TabPlacement PlaceMenuTab(const MenuHintStyle& style, TabPosition position, double width,
                          double screenNotch) {
  double areaW = style.HitAreaWidth(), areaH = style.HitAreaHeight();
  double inset = style.PlacedSideInset();
  double x = 0, y = 0;
  switch (position) {
  case TabPosition::left:
    x = inset;
    break;
  case TabPosition::right:
    x = width - inset - areaW;
    break;
  case TabPosition::center:
    x = (width - areaW) / 2;
    y = screenNotch;
    break;
  }
  TabPlacement out;
  out.area = {x, y, areaW, areaH};
  double tabW = style.TabWidth(), visible = style.VisibleHeight();
  // Pill and tab are made taller by their corner radius, which hides the top corners above the
  // edge. For a pill with a scaled diameter of 40, 20 points show, the shape is 30 tall and starts
  // 10 above y.
  double shapeH = style.tenant.shape == MenuTabShape::halfCircle ? style.ScaledDiameter()
                                                                 : style.CornerRadius() + visible;
  double tabX = x + (areaW - tabW) / 2;
  // Only the bottom `visible` points show: the shape's top sits above the area's top edge.
  out.shape = {tabX, y + visible - shapeH, tabW, shapeH};
  out.visible = {tabX, y, tabW, visible};
  return out;
}

TenantMenuTab::TenantMenuTab(Platform::Settings& settings, Base::LogSink log)
    : settings_(settings), log_(std::move(log)) {
  auto stored = settings_.Get(kSettingsKey);
  spec_ = MenuTabSpec::From(stored ? &*stored : nullptr);
}

void TenantMenuTab::Apply(const nlohmann::json* value) {
  // A missing or null value keeps the current tab; another value of the wrong type becomes the
  // default spec and, if that differs, is saved.
  if (!value || value->is_null())
    return;
  MenuTabSpec next = MenuTabSpec::From(value);
  if (next == spec_)
    return;
  if (log_)
    log_("[MenuHint] tenant menu tab " + std::string(RawValue(next.shape)) + " " + next.size + " " +
         next.color.value_or("automatic"));
  spec_ = next;
  settings_.Set(kSettingsKey, spec_.Dictionary());
  if (onChange)
    onChange(spec_);
}

// Takes the region as fractions of the view and averages the luma of the picture under it. Nullopt
// means nothing could be measured; a tab off the video gives a default sampling instead, on which
// Sample still passes a verdict.
std::optional<LumaSampling> MeanLuma(const LumaPlane& plane, const Rect& region,
                                     const Rect& videoRect, double viewW, double viewH) {
  if (!(viewW > 0) || !(viewH > 0))
    return std::nullopt;
  Rect t{region.x * viewW, region.y * viewH, region.width * viewW, region.height * viewH};
  if (!(t.width >= 1) || !(t.height >= 1))
    return std::nullopt;
  double ix0 = std::max(t.x, videoRect.x), iy0 = std::max(t.y, videoRect.y);
  double ix1 = std::min(t.MaxX(), videoRect.MaxX()), iy1 = std::min(t.MaxY(), videoRect.MaxY());
  if (!(ix1 - ix0 >= 1) || !(iy1 - iy0 >= 1) || !(videoRect.width > 0) || !(videoRect.height > 0))
    return LumaSampling{};
  const int pw = plane.width, ph = plane.height;
  const int bytesPerSample =
      plane.format == LumaFormat::bgra                                                ? 4
      : (plane.format == LumaFormat::y10Full || plane.format == LumaFormat::y10Video) ? 2
                                                                                      : 1;
  // The last row needs no padding: 1920 by 1080 one-byte samples with stride 2048 take 2048 * 1079
  // + 1920 bytes.
  if (pw <= 0 || ph <= 0 || plane.stride < pw * bytesPerSample ||
      plane.bytes.size() < static_cast<size_t>(plane.stride) * static_cast<size_t>(ph - 1) +
                               static_cast<size_t>(pw) * bytesPerSample)
    return std::nullopt;
  // Casting a double outside the integer's range is undefined, so the value is bounded first.
  auto truncated = [](double v) { return static_cast<long long>(std::clamp(v, -1e9, 1e9)); };
  // Maps points to samples and keeps at least one column and row. For a 1920-wide plane shown 960
  // points wide, points 100 to 140 from the video's left edge are columns 200 to 280.
  long long x0 = std::max(
      0LL, std::min<long long>(pw - 1, truncated((ix0 - videoRect.x) * (pw / videoRect.width))));
  long long x1 = std::max(
      x0 + 1, std::min<long long>(pw, truncated((ix1 - videoRect.x) * (pw / videoRect.width))));
  long long y0 = std::max(
      0LL, std::min<long long>(ph - 1, truncated((iy0 - videoRect.y) * (ph / videoRect.height))));
  long long y1 = std::max(
      y0 + 1, std::min<long long>(ph, truncated((iy1 - videoRect.y) * (ph / videoRect.height))));
  // Limits the work to 31 samples each way: a span of 80 steps by 5 for 16 samples, while 31 still
  // steps by 1.
  const long long sx = std::max(1LL, (x1 - x0) / 16), sy = std::max(1LL, (y1 - y0) / 16);
  float sum = 0;
  int count = 0, perRow = 0, rows = 0;
  for (long long y = y0; y < y1; y += sy) {
    const uint8_t* row = plane.bytes.data() + static_cast<size_t>(y) * plane.stride;
    perRow = 0;
    for (long long x = x0; x < x1; x += sx) {
      switch (plane.format) {
      case LumaFormat::y8Full:
      case LumaFormat::y8Video:
        sum += row[x] / 255.0f;
        break;
      case LumaFormat::y10Full:
      case LumaFormat::y10Video: {
        unsigned word = row[2 * x] | (row[2 * x + 1] << 8);
        sum += (word & 0x3FF) / 1023.0f;
        break;
      }
      case LumaFormat::bgra: {
        const uint8_t* p = row + 4 * x;
        sum += (0.0722f * p[0] + 0.7152f * p[1] + 0.2126f * p[2]) / 255.0f;
        break;
      }
      }
      ++count;
      ++perRow;
    }
    ++rows;
  }
  if (count == 0)
    return std::nullopt;
  double mean = sum / count;
  // Stretches video range to full: 16/255 becomes 0 and 235/255 becomes 1; the clamp below catches
  // what falls slightly outside.
  if (plane.format == LumaFormat::y8Video || plane.format == LumaFormat::y10Video)
    mean = (mean - 0.0627451) * 1.1643835;
  // The part of the tab off the video counts as black: a mean of 0.8 with half the tab covered
  // gives 0.4.
  double covered = ((ix1 - ix0) * (iy1 - iy0)) / (t.width * t.height);
  return LumaSampling{std::clamp(mean, 0.0, 1.0) * covered,
                      perRow,
                      rows,
                      static_cast<int>(x0),
                      static_cast<int>(x1),
                      static_cast<int>(y0),
                      static_cast<int>(y1)};
}

// Sampling relies on weak_from_this, which works only for an object owned by a shared_ptr.
std::shared_ptr<MenuHintBackdrop> MenuHintBackdrop::Create(Environment env, MenuHintStyle style) {
  return std::shared_ptr<MenuHintBackdrop>(new MenuHintBackdrop(std::move(env), std::move(style)));
}

MenuHintBackdrop::MenuHintBackdrop(Environment env, MenuHintStyle style)
    : env_(std::move(env)), style_(std::move(style)) {
  lastSampleT_ = 0;
}

// Two thresholds prevent flicker. If entry were 0.4 and exit 0.5, a luma of 0.45 would keep
// whichever verdict holds.
bool MenuHintBackdrop::Verdict(bool darkNow, float luma, const MenuHintStyle& style) {
  return luma < (darkNow ? style.darkExitLuma : style.darkEnterLuma);
}

std::optional<Rect> MenuHintBackdrop::Region() const {
  Platform::MutexLock lock(mutex_);
  return region_;
}

// Keeps the frame even without a region, so that UpdateRegion can sample a still picture as soon
// as the tab is placed.
void MenuHintBackdrop::OfferFrame(Frame frame) {
  bool haveRegion;
  {
    Platform::MutexLock lock(mutex_);
    latest_ = std::move(frame);
    haveRegion = region_.has_value();
  }
  if (haveRegion)
    ScheduleSample();
}

void MenuHintBackdrop::SetTabFrame(std::optional<Rect> frame) {
  tabFrame_ = frame;
  UpdateRegion();
}

void MenuHintBackdrop::SetSurfaceFrame(Rect frame) {
  surfaceFrame_ = frame;
  UpdateRegion();
}

// Expresses the tab as fractions of the surface; no tab or an empty surface clears the region, and
// new frames then book no sample. The two frames are read without the lock, so their setters
// belong on one thread.
void MenuHintBackdrop::UpdateRegion() {
  std::optional<Rect> region;
  const Rect& s = surfaceFrame_;
  if (tabFrame_ && s.width > 0 && s.height > 0)
    region = Rect{(tabFrame_->x - s.x) / s.width, (tabFrame_->y - s.y) / s.height,
                  tabFrame_->width / s.width, tabFrame_->height / s.height};
  bool haveFrame;
  {
    Platform::MutexLock lock(mutex_);
    region_ = region;
    haveFrame = latest_.has_value();
  }
  if (region && haveFrame)
    ScheduleSample();
}

void MenuHintBackdrop::ScheduleSample() {
  double delay;
  {
    Platform::MutexLock lock(mutex_);
    // Requests made while one is pending fold into it, as Sample reads the newest frame when it
    // runs.
    if (samplePending_)
      return;
    samplePending_ = true;
    delay = std::max(0.0, lastSampleT_ + style_.sampleInterval - env_.now());
  }
  std::weak_ptr<MenuHintBackdrop> weak = weak_from_this();
  env_.sampleLater(delay, [weak] {
    if (auto self = weak.lock())
      self->Sample();
  });
}

void MenuHintBackdrop::Sample() {
  std::optional<Rect> region;
  std::optional<Frame> frame;
  bool darkBefore;
  {
    Platform::MutexLock lock(mutex_);
    // Cleared before measuring, so a frame that comes meanwhile can book the next sample.
    samplePending_ = false;
    lastSampleT_ = env_.now();
    region = region_;
    frame = latest_;
    darkBefore = darkNow_;
  }
  if (!region || !frame)
    return;
  auto geometry = env_.rendererGeometry();
  if (!geometry)
    return;
  const auto& [videoRect, viewSize] = *geometry;
  // MeanLuma answers an empty video rectangle with a default sampling, which would pass for a
  // measurement, so that case stops here.
  if (!(viewSize.first > 0) || !(viewSize.second > 0) || !(videoRect.width > 0) ||
      !(videoRect.height > 0))
    return;
  auto luma = MeanLuma(frame->plane, *region, videoRect, viewSize.first, viewSize.second);
  if (!luma)
    return;
  bool verdict;
  {
    Platform::MutexLock lock(mutex_);
    // Read again because measuring ran without the lock; the comparison and the write must see one
    // state.
    darkBefore = darkNow_;
    verdict = Verdict(darkNow_, static_cast<float>(luma->value), style_);
    darkNow_ = verdict;
  }
  if (verdict == darkBefore)
    return;
  char text[96];
  std::snprintf(text, sizeof text, "[MenuHint] %s picture under the tab (luma %.2f)",
                verdict ? "dark" : "light", luma->value);
  env_.log(text);
  std::weak_ptr<MenuHintBackdrop> weak = weak_from_this();
  env_.onMain([weak, verdict] {
    if (auto self = weak.lock()) {
      // Set before the callback, so a listener that reads it back finds the new value.
      self->dark_ = verdict;
      if (self->onDarkChange)
        self->onDarkChange(verdict);
    }
  });
}

} // namespace Quorvane::Overlay
