#include "app/ui/overlay/OverlayMotion.h"

#include <algorithm>
#include <cmath>

namespace Quorvane::Overlay {

double EaseOut(double t) {
  t = std::clamp(t, 0.0, 1.0);
  return 1 - (1 - t) * (1 - t);
}

double EaseInOut(double t) {
  t = std::clamp(t, 0.0, 1.0);
  return t < 0.5 ? 2 * t * t : 1 - 2 * (1 - t) * (1 - t);
}

void Eased::retarget(double target, double now) {
  if (!started_) {
    started_ = true;
    from_ = to_ = target;
    start_ = now;
    return;
  }
  if (target == to_)
    return;
  from_ = at(now);
  to_ = target;
  start_ = now;
}

double Eased::at(double now) const {
  if (!(duration_ > 0) || !(now - start_ < duration_))
    return to_;
  double t = std::max(0.0, now - start_) / duration_;
  double k = curve_ == Curve::easeOut ? EaseOut(t) : EaseInOut(t);
  return from_ + (to_ - from_) * k;
}

bool Eased::moving(double now) const {
  return duration_ > 0 && now - start_ < duration_ && from_ != to_;
}

} // namespace Quorvane::Overlay
