/*
 * Answers typing requests straight from the keyboard pipeline, the GDK keymap and the clipboard,
 * keeping no state of its own.
 */
#include "app/entry/ProgramTypingKeys.h"

#include "app/channels/KeyboardModule.h"
#include "app/entry/ProgramWindows.h"
#include "platform/clipboard/Pasteboard.h"

#include <gtk/gtk.h>

namespace Quorvane::Entry {

bool ProgramTypingKeys::TypeCharacter(char32_t scalar, bool shift) {
  // Fetched for each character, as it is null before input is set up and after shutdown; the
  // character then counts as untyped.
  auto* keyboard = windows_.Keyboard();
  return keyboard && keyboard->Pipeline().TypeCharacter(scalar, shift);
}

bool ProgramTypingKeys::ShiftHeld() const {
  GdkDisplay* display = gdk_display_get_default();
  GdkKeymap* keymap = display ? gdk_keymap_get_for_display(display) : nullptr;
  return keymap && (gdk_keymap_get_modifier_state(keymap) & GDK_SHIFT_MASK) != 0;
}

std::optional<std::string> ProgramTypingKeys::ClipboardText() {
  return clipboard_.ReadText();
}

} // namespace Quorvane::Entry
