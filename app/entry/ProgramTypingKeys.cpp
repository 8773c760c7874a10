#include "app/entry/ProgramTypingKeys.h"

#include "app/channels/KeyboardModule.h"
#include "app/entry/ProgramWindows.h"
#include "platform/clipboard/Pasteboard.h"

#include <gtk/gtk.h>

namespace Quorvane::Entry {

bool ProgramTypingKeys::typeCharacter(char32_t scalar, bool shift) {
  auto* keyboard = windows_.keyboard();
  return keyboard && keyboard->pipeline().typeCharacter(scalar, shift);
}

bool ProgramTypingKeys::shiftHeld() const {
  GdkDisplay* display = gdk_display_get_default();
  GdkKeymap* keymap = display ? gdk_keymap_get_for_display(display) : nullptr;
  return keymap && (gdk_keymap_get_modifier_state(keymap) & GDK_SHIFT_MASK) != 0;
}

std::optional<std::string> ProgramTypingKeys::clipboardText() {
  return clipboard_.ReadText();
}

} // namespace Quorvane::Entry
