#pragma once
// Who holds the pointer over a local overlay. Several views over the stream (the developer panel,
// the audio banner, the menu tab, in every window) each own a hover state; the process-wide
// localOverlayActive flag, which the input handler reads, is kept equal to their union. One view
// leaving (or going away) therefore never hands the pointer back to the machine while the pointer
// still rests on another.
//
// Threads: main thread only for Set()/clear(); the flag itself may be read from any thread.

#include "platform/core/LocalOverlay.h"

#include <atomic>
#include <set>
#include <string>

namespace Quorvane::Overlay {

class OverlayHover {
public:
  // The program makes one, over the process-wide flag, and hands it to every view over the
  // stream; two over the same flag would each clear the other's hold.
  explicit OverlayHover(std::atomic<bool>& flag = Platform::localOverlayActive) : flag_(flag) {}

  void Set(const std::string& owner, bool hovering) {
    if (hovering)
      owners_.insert(owner);
    else
      owners_.erase(owner);
    flag_.store(!owners_.empty());
  }
  bool Holds(const std::string& owner) const { return owners_.count(owner) != 0; }
  bool Any() const { return !owners_.empty(); }
  // Everything lets go (the kiosk menu strip was revealed).
  void Clear() {
    owners_.clear();
    flag_.store(false);
  }

private:
  std::atomic<bool>& flag_;
  std::set<std::string> owners_;
};

} // namespace Quorvane::Overlay
