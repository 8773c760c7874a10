#pragma once
// The menu tab that hangs from the top edge of a full-screen stream surface: its style and the
// tenant's choice of shape, size and colour; the app-wide tenant style kept in the settings; and
// the per-monitor backdrop that measures how bright the picture under the tab is and turns the
// tab's look dark or light with hysteresis.
//
// Threads: MenuTabSpec, MenuHintStyle and the luma measurement are plain values and functions.
// TenantMenuTab: main thread only. MenuHintBackdrop: OfferFrame() on any decode thread; the frame
// reporters (setTabFrame/setSurfaceFrame) and `dark` on the main thread; samples run on the
// sampling queue given to it. Lock order: the backdrop's mutex_ is a leaf (never held while
// measuring or while calling out).

#include "app/ui/overlay/OverlayScene.h"
#include "base/LogSink.h"
#include "platform/core/Mutex.h"
#include "platform/core/Required.h"

#include <nlohmann/json_fwd.hpp>

#include <chrono>
#include <functional>
#include <memory>
#include <span>
#include <string_view>

namespace Quorvane::Platform {
class Settings;
}

namespace Quorvane::Overlay {

enum class MenuTabShape : uint8_t { halfCircle, pill, tab };
const char* RawValue(MenuTabShape shape);

struct MenuTabSpec {
  MenuTabShape shape = MenuTabShape::halfCircle;
  std::string size = "standard";
  std::optional<std::string> color; // "#RRGGBB", upper case
  bool operator==(const MenuTabSpec&) const = default;

  // The tenant's "menuTab" value; anything malformed falls back field by field.
  static MenuTabSpec From(const nlohmann::json* value);
  // "#" and six hex digits; none for anything else.
  static std::optional<Rgba> ParseColor(std::string_view text);
  // {"shape", "size"[, "color"]}: a style without colour stores no "color" entry.
  nlohmann::json Dictionary() const;
  double Scale() const;
};

struct MenuHintStyle {
  double diameter = 22, visibleFraction = 0.5;
  double fillGray = 0.0, fillOpacityRest = 0.15, fillOpacityHover = 0.3;
  double strokeGray = 1.0, strokeOpacityRest = 0.06, strokeOpacityHover = 0.12;
  double strokeWidth = 0.5, sideInset = 16, hitWidth = 44, hitHeight = 28;
  double fadeDuration = 0.15;
  double darkFillGray = 1.0, darkFillOpacityRest = 0.22, darkFillOpacityHover = 0.36;
  double darkStrokeGray = 0.0, darkStrokeOpacityRest = 0.1, darkStrokeOpacityHover = 0.16;
  float darkEnterLuma = 0.35f, darkExitLuma = 0.45f;
  double sampleInterval = 0.25;
  MenuTabSpec tenant;
  double customFillOpacityRest = 0.85, customFillOpacityHover = 0.95, customStrokeWidth = 1.0;

  static MenuHintStyle Standard() { return {}; }
  bool operator==(const MenuHintStyle&) const = default;
  double ScaledDiameter() const;
  double TabWidth() const;
  double VisibleHeight() const;
  double CornerRadius() const;
  double HitAreaWidth() const;
  double HitAreaHeight() const;
  // The drawn tab's outer edge sits `sideInset` from the screen's side.
  double PlacedSideInset() const;
};

// The drawn tab in its clickable area, whose top left is (areaX, 0). `dark` is the look's mix
// (0 light, 1 dark) while a change fades.
struct TabLook {
  Rgba fill, stroke;
  double strokeWidth = 0;
};
TabLook MenuTabLook(const MenuHintStyle& style, bool hovered, bool onDark);
// The look part way through its fades: `hover` and `dark` run from 0 (off) to 1 (on).
TabLook MixedTabLook(const MenuHintStyle& style, double hover, double dark);
// The tab placed on a surface `width` wide: its clickable area and the drawn shape.
struct TabPlacement {
  Rect area, shape, visible;
};
TabPlacement PlaceMenuTab(const MenuHintStyle& style, TabPosition position, double width,
                          double screenNotch);

// ---- Tenant style (main thread) ----
class TenantMenuTab {
public:
  static constexpr const char* kSettingsKey = "quorvane.menuTab.tenant";
  TenantMenuTab(Platform::Settings& settings, Base::LogSink log);
  const MenuTabSpec& Spec() const { return spec_; }
  // The tenant data's "menuTab" value; nullptr when the key is missing.
  void Apply(const nlohmann::json* value);
  std::function<void(const MenuTabSpec&)> onChange;

private:
  Platform::Settings& settings_;
  Base::LogSink log_;
  MenuTabSpec spec_;
};

// ---- Luma under the tab ----
enum class LumaFormat : uint8_t { y8Full, y8Video, y10Full, y10Video, bgra };
// One decoded picture as the sampler reads it: plane 0 (luma, or the only plane for BGRA).
// 10-bit samples sit in the low bits of 16-bit little-endian words.
struct LumaPlane {
  LumaFormat format = LumaFormat::y8Video;
  int width = 0, height = 0;
  int stride = 0; // bytes per row
  std::span<const uint8_t> bytes;
};
struct LumaSampling {
  double value = 0;
  int samplesPerRow = 0, rows = 0;
  int x0 = 0, x1 = 0, y0 = 0, y1 = 0;
};
// The mean luma (0..1) of the picture under `region` (unit coordinates of the view), the picture
// being drawn into `videoRect` of a view `viewW` × `viewH` pixels; the part of the tab outside the
// picture counts as black. None when the tab is smaller than a pixel, the plane is malformed or
// the view has no size.
std::optional<LumaSampling> MeanLuma(const LumaPlane& plane, const Rect& region,
                                     const Rect& videoRect, double viewW, double viewH);

// Keeps the newest frame of one monitor and samples it at most every `sampleInterval`.
class MenuHintBackdrop : public std::enable_shared_from_this<MenuHintBackdrop> {
public:
  struct Frame {
    std::shared_ptr<const void> storage; // keeps the pixels alive; never copied
    LumaPlane plane;
  };
  struct Environment {
    // Monotonic seconds.
    Platform::RequiredFn<double()> now;
    // Runs work on the low-priority sampling queue after a delay (seconds).
    Platform::RequiredFn<void(double delay, std::function<void()>)> sampleLater;
    // Runs work on the main thread.
    Platform::RequiredFn<void(std::function<void()>)> onMain;
    // The renderer's picture rectangle and drawable size (pixels); nullopt without a renderer.
    Platform::RequiredFn<std::optional<std::pair<Rect, std::pair<double, double>>>()>
        rendererGeometry;
    Platform::RequiredFn<void(std::string_view)> log;
  };
  static std::shared_ptr<MenuHintBackdrop> Create(Environment env, MenuHintStyle style = {});

  // Any thread.
  void OfferFrame(Frame frame);
  // Main thread: the tab's and the surface's frames in global points; none when the tab leaves.
  void SetTabFrame(std::optional<Rect> frame);
  void SetSurfaceFrame(Rect frame);
  bool Dark() const { return dark_; } // main thread
  std::function<void(bool)> onDarkChange;
  // The hysteresis step (under the lock): the new verdict for a luma.
  static bool Verdict(bool darkNow, float luma, const MenuHintStyle& style);
  std::optional<Rect> Region() const;

private:
  explicit MenuHintBackdrop(Environment env, MenuHintStyle style);
  void UpdateRegion();
  void ScheduleSample();
  void Sample();

  Environment env_;
  MenuHintStyle style_;
  bool dark_ = false;
  std::optional<Rect> tabFrame_;
  Rect surfaceFrame_;
  mutable Platform::Mutex mutex_; // guards the fields below
  std::optional<Rect> region_ QV_GUARDED_BY(mutex_);
  std::optional<Frame> latest_ QV_GUARDED_BY(mutex_);
  double lastSampleT_ QV_GUARDED_BY(mutex_) = -1e18;
  bool samplePending_ QV_GUARDED_BY(mutex_) = false;
  bool darkNow_ QV_GUARDED_BY(mutex_) = false;
};

} // namespace Quorvane::Overlay
