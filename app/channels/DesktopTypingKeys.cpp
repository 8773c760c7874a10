/*
 * Each call is forwarded to the object that has the answer: the key pipeline, the keyboard state
 * or the clipboard.
 */
#include "app/channels/DesktopTypingKeys.h"

#include "app/channels/KeyboardModule.h"
#include "platform/clipboard/Pasteboard.h"
#include "platform/input/KeyboardState.h"

namespace Quorvane::Channels {

bool DesktopTypingKeys::TypeCharacter(char32_t scalar, bool shift) {
  // Asked on every call, as the module may come later; no callback or no module gives false.
  auto* keyboard = keyboard_ ? keyboard_() : nullptr;
  return keyboard && keyboard->Pipeline().TypeCharacter(scalar, shift);
}

bool DesktopTypingKeys::ShiftHeld() const {
  return shift_.ShiftHeld();
}

std::optional<std::string> DesktopTypingKeys::ClipboardText() {
  return clipboard_.ReadText();
}

} // namespace Quorvane::Channels
