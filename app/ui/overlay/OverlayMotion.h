#pragma once
// The overlays' timed changes, given the time: the menu tab's look and hover easing out over the
// style's fadeDuration (0.15 s), and the reconfiguring change (the reconfiguring pill coming in and
// the signing-in pill moving down) easing in and out over 0.9 s, and the pills', banners' and
// notices' opacity transitions as they come and go (LayerFades). Each is a value between 0 and 1
// heading for a target; the scene reads the values, so nothing here sleeps or owns a timer.
//
// Threads: none of its own; main thread.

#include "app/ui/overlay/OverlayScene.h"

#include <map>
#include <optional>
#include <string>

namespace Quorvane::Overlay {

double EaseOut(double t);
double EaseInOut(double t);

// One value easing from where it stands towards 0 or 1.
class Eased {
public:
  enum class Curve { easeOut, easeInOut };
  Eased(double duration, Curve curve) : duration_(duration), curve_(curve) {}
  // Heads for `target` from the value it has at `now`; the first call jumps there.
  void Retarget(double target, double now);
  double At(double now) const;
  bool Moving(double now) const;
  double Target() const { return to_; }

private:
  double duration_;
  Curve curve_;
  bool started_ = false;
  double from_ = 0, to_ = 0, start_ = 0;
};

// A window's timed changes, moved on by its frame clock.
struct OverlayMotion {
  static constexpr double kReconfigureSeconds = 0.9;
  explicit OverlayMotion(double tabFade = 0.15)
      : tabHover(tabFade, Eased::Curve::easeOut), tabDark(tabFade, Eased::Curve::easeOut),
        reconfigure(kReconfigureSeconds, Eased::Curve::easeInOut) {}
  Eased tabHover, tabDark, reconfigure;
  bool Moving(double now) const {
    return tabHover.Moving(now) || tabDark.Moving(now) || reconfigure.Moving(now);
  }
};

// The layers that enter and leave with an opacity transition: the status pills (the reconnect
// pill among them), the clipboard capsule, the audio and USB banners and the notice boxes. They
// fade as part of the window's own changes, with the window's one animation: ease-in-out over
// 0.9 s, as the reconfiguring change. A layer that appears fades in from nothing; one that goes
// away stays in the scene as it last was, without its hit areas (so the pointer and clicks are
// the stream's again at once), fading out until it is gone.
class LayerFades {
public:
  static constexpr double kSeconds = OverlayMotion::kReconfigureSeconds;
  static bool Fades(const std::string& layerName);
  // The freshly built scene as it shows at `now`.
  void Apply(Scene& scene, double now);
  bool Moving(double now) const;

private:
  struct Entry {
    Eased mix{kSeconds, Eased::Curve::easeInOut};
    Layer last;
    size_t index = 0; // where it stood in the scene
  };
  std::map<std::string, Entry> entries_;
};

} // namespace Quorvane::Overlay
