#pragma once
// Whether Shift is held on this computer now, from GDK's keymap. (The clipboard itself is
// platform/clipboard's.)
//
// Threads: main thread (the GTK one) only.

namespace Quorvane::Platform {

class KeyboardState {
public:
  virtual ~KeyboardState() = default;
  virtual bool ShiftHeld() const = 0;
};

class GdkKeyboardState final : public KeyboardState {
public:
  bool ShiftHeld() const override;
};

} // namespace Quorvane::Platform
