/*
 * Turns clock times into eased 0..1 mixes and uses them to fade overlay layers in and out of a
 * freshly built scene. Callers pass the time, so a value changes only as they ask again with a
 * later one. Apply keeps the last look of each fading layer between frames, which lets it redraw a
 * layer the new scene no longer has.
 */
#include "app/ui/overlay/OverlayMotion.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <set>

namespace Quorvane::Overlay {

double EaseOut(double t) {
  t = std::clamp(t, 0.0, 1.0);
  return 1 - (1 - t) * (1 - t);
}

double EaseInOut(double t) {
  t = std::clamp(t, 0.0, 1.0);
  return t < 0.5 ? 2 * t * t : 1 - 2 * (1 - t) * (1 - t);
}

void Eased::Retarget(double target, double now) {
  if (!started_) {
    started_ = true;
    from_ = to_ = target;
    start_ = now;
    return;
  }
  // Repeating the same target must not restart the clock, since Apply retargets on every frame.
  if (target == to_)
    return;
  // Read before to_ and start_ change, because At depends on both; a fade reversed at 0.25
  // continues from 0.25 over a full duration.
  from_ = At(now);
  to_ = target;
  start_ = now;
}

double Eased::At(double now) const {
  if (!(duration_ > 0) || !(now - start_ < duration_))
    return to_;
  double t = std::max(0.0, now - start_) / duration_;
  double k = curve_ == Curve::easeOut ? EaseOut(t) : EaseInOut(t);
  return from_ + (to_ - from_) * k;
}

bool Eased::Moving(double now) const {
  // Unequal ends are required so that the first jump does not count as movement.
  return duration_ > 0 && now - start_ < duration_ && from_ != to_;
}

namespace {

void Dim(Layer& layer, double mix) {
  for (Node& node : layer.nodes)
    node.opacity *= mix;
}

} // namespace

bool LayerFades::Fades(const std::string& layerName) {
  static const std::array<const char*, 9> kFading = {
      "reconnect",    "clipboardStatus",     "signingIn",     "stalePicture", "waitingForPicture",
      "cameraNotice", "audioDefaultsBanner", "usbPlugBanner", "notices"};
  return std::find(kFading.begin(), kFading.end(), layerName) != kFading.end();
}

void LayerFades::Apply(Scene& scene, double now) {
  std::set<std::string> present;
  for (size_t i = 0; i < scene.layers.size(); ++i) {
    Layer& layer = scene.layers[i];
    if (!Fades(layer.name))
      continue;
    present.insert(layer.name);
    auto [it, added] = entries_.try_emplace(layer.name);
    Entry& entry = it->second;
    // Without this first jump to 0, the Retarget(1) below would itself jump and the layer would
    // appear at full opacity.
    if (added)
      entry.mix.Retarget(0, now); // from nothing
    entry.mix.Retarget(1, now);
    // Copied before dimming; otherwise a leaving layer would be dimmed twice.
    entry.last = layer;
    entry.index = i;
    Dim(layer, entry.mix.At(now));
  }
  for (auto it = entries_.begin(); it != entries_.end();) {
    Entry& entry = it->second;
    if (present.count(it->first)) {
      ++it;
      continue;
    }
    entry.mix.Retarget(0, now);
    const double mix = entry.mix.At(now);
    if (!(mix > 0)) {
      it = entries_.erase(it);
      continue;
    }
    Layer leaving = entry.last;
    leaving.hits.clear();
    leaving.hoverOwner.clear();
    Dim(leaving, mix);
    // The new scene may have fewer layers than the remembered index, so it is capped at the end.
    const size_t at = std::min(entry.index, scene.layers.size());
    scene.layers.insert(scene.layers.begin() + static_cast<std::ptrdiff_t>(at), std::move(leaving));
    ++it;
  }
}

bool LayerFades::Moving(double now) const {
  for (const auto& [name, entry] : entries_)
    if (entry.mix.Moving(now))
      return true;
  return false;
}

} // namespace Quorvane::Overlay
