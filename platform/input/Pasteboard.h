#pragma once
// The system clipboard as plain text, and whether Shift is held on this computer now. The real
// ones use GTK's CLIPBOARD selection and GDK's keymap; the memory ones serve tests.
//
// Threads: main thread (the GTK one) only.

#include <optional>
#include <string>

namespace Quorvane::Platform {

class Pasteboard {
public:
  virtual ~Pasteboard() = default;
  // The clipboard's text; none when it holds no text (an image, nothing, no owner).
  virtual std::optional<std::string> ReadText() = 0;
  // Replaces whatever the clipboard held.
  virtual void WriteText(const std::string& text) = 0;
};

class KeyboardState {
public:
  virtual ~KeyboardState() = default;
  virtual bool ShiftHeld() const = 0;
};

// GTK must be initialised on the calling thread.
class GtkPasteboard final : public Pasteboard {
public:
  // Waits (in a nested main loop, as GTK does) for the owner's answer.
  std::optional<std::string> ReadText() override;
  void WriteText(const std::string& text) override;
};

class GdkKeyboardState final : public KeyboardState {
public:
  bool ShiftHeld() const override;
};

class MemoryPasteboard final : public Pasteboard {
public:
  std::optional<std::string> ReadText() override { return text; }
  void WriteText(const std::string& value) override { text = value; }
  std::optional<std::string> text;
};

} // namespace Quorvane::Platform
