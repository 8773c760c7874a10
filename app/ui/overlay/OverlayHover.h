#pragma once
// Who holds the pointer over a local overlay. Several views over the stream (the developer panel,
// the audio banner, the menu tab, in every window) each own a hover state; the overlay hover of
// the program's input hold, which the input handler reads, is kept equal to their union. One view
// leaving (or going away) therefore never hands the pointer back to the machine while the pointer
// still rests on another.
//
// Threads: main thread only for Set()/Clear(); the hold itself may be read from any thread.

#include "platform/core/LocalInputHold.h"

#include <set>
#include <string>

namespace Quorvane::Overlay {

class OverlayHover {
public:
  // The program makes one, over its input hold, and hands it to every view over the stream; two
  // over the same hold would each clear the other's hover.
  explicit OverlayHover(Platform::LocalInputHold& hold) : hold_(hold) {}

  void Set(const std::string& owner, bool hovering) {
    if (hovering)
      owners_.insert(owner);
    else
      owners_.erase(owner);
    hold_.SetOverlayHover(!owners_.empty());
  }
  bool Holds(const std::string& owner) const { return owners_.count(owner) != 0; }
  bool Any() const { return !owners_.empty(); }
  // Everything lets go (the kiosk menu strip was revealed).
  void Clear() {
    owners_.clear();
    hold_.SetOverlayHover(false);
  }

private:
  Platform::LocalInputHold& hold_;
  std::set<std::string> owners_;
};

} // namespace Quorvane::Overlay
