#pragma once
// Capture of the keyboard while the stream window holds it, so that keys the window manager would
// keep (Super, Alt+Tab, Escape in a full-screen window) reach the stream instead. On X11 this is a
// keyboard grab on the stream window; a fake stands in for tests.

#include <cstdint>
#include <functional>
#include <string>

namespace Quorvane::Platform {

// One key event seen by the capture. Modifiers are those held after the event.
struct CapturedKey {
  uint32_t evdevCode = 0;
  bool down = true;
  bool repeat = false;
  bool shift = false, control = false, alt = false, super = false, capsLock = false;
  uint64_t window = 0; // the window it was delivered to (0: unknown)
  std::string text;    // what the key types without modifiers, lower-cased ("m"); may be empty
};

class KeyCapture {
public:
  // Sees every key event while installed; true swallows it (the desktop does not act on it).
  using Handler = std::function<bool(const CapturedKey&)>;
  virtual ~KeyCapture() = default;
  // False when the capture cannot be made (another client holds a grab, no window yet).
  virtual bool Install(Handler handler) = 0;
  virtual void Remove() = 0;
  virtual bool Installed() const = 0;
  // A capture broken by the desktop (another grab) stays installed but disabled until re-enabled.
  virtual bool Enabled() const = 0;
  virtual void Reenable() = 0;
};

} // namespace Quorvane::Platform
