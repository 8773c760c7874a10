#pragma once
// Type Clipboard's keys in the program: the desktop clipboard's text, Shift as the X keyboard
// has it, and each character pressed through the input's key pipeline for the machine's layout
// (none without an X keyboard layout: then no character has a key).
//
// Threads: main thread only.

#include "app/stream/session/TypingController.h"

namespace Quorvane::Platform {
class Pasteboard;
}

namespace Quorvane::Entry {

class ProgramWindows;

class ProgramTypingKeys final : public Stream::TypingKeys {
public:
  ProgramTypingKeys(Platform::Pasteboard& clipboard, ProgramWindows& windows)
      : clipboard_(clipboard), windows_(windows) {}
  bool TypeCharacter(char32_t scalar, bool shift) override;
  bool ShiftHeld() const override;
  std::optional<std::string> ClipboardText() override;

private:
  Platform::Pasteboard& clipboard_;
  ProgramWindows& windows_;
};

} // namespace Quorvane::Entry
