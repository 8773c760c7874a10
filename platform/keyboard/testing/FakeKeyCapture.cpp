/*
 * Keeps the handler and the installed and enabled flags for a test, and counts the calls that took
 * effect.
 */
#include "platform/keyboard/testing/FakeKeyCapture.h"

namespace Quorvane::Platform {

bool FakeKeyCapture::Install(Handler handler) {
  if (failInstall)
    return false;
  ++installs;
  handler_ = std::move(handler);
  installed_ = true;
  enabled_ = true;
  return true;
}

void FakeKeyCapture::Remove() {
  if (!installed_)
    return;
  ++removes;
  installed_ = false;
  enabled_ = false;
  handler_ = nullptr;
}

void FakeKeyCapture::Reenable() {
  if (installed_) {
    ++reenables;
    enabled_ = true;
  }
}

bool FakeKeyCapture::Deliver(const CapturedKey& key) {
  if (!installed_ || !handler_)
    return false;
  // Remove clears handler_, so calling the member itself could destroy the callable while it runs;
  // the copy outlives the call.
  auto handler = handler_; // the handler may remove the capture
  return handler(key);
}

} // namespace Quorvane::Platform
