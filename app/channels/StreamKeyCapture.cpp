/*
 * Forwards the keyboard capture to one window's capture at a time, held in active_: Install
 * chooses it, Remove and Forget let it go.
 */
#include "app/channels/StreamKeyCapture.h"

#include <algorithm>
#include <utility>

namespace Quorvane::Channels {

bool StreamKeyCapture::Install(Handler handler) {
  if (Installed())
    return true;
  // A remembered capture that is no longer installed is dropped, so a failed install leaves none
  // behind.
  active_ = nullptr;
  auto list = candidates_();
  // The window with the keyboard first; the others keep their order.
  if (const auto key = keyWindow_())
    std::stable_partition(list.begin(), list.end(),
                          [&](const Candidate& c) { return c.window != 0 && c.window == *key; });
  for (const auto& c : list) {
    if (c.capture && c.capture->Install(handler)) {
      active_ = c.capture;
      return true;
    }
  }
  return false;
}

void StreamKeyCapture::Remove() {
  // Cleared before the call, so a second Remove finds nothing to do.
  if (auto* capture = std::exchange(active_, nullptr))
    capture->Remove();
}

void StreamKeyCapture::Reenable() {
  if (active_)
    active_->Reenable();
}

void StreamKeyCapture::Forget(Platform::KeyCapture* capture) {
  if (capture && capture == active_)
    Remove();
}

} // namespace Quorvane::Channels
