/*
 * Asks the keymap for its present modifier state, so no key event is needed; no display reads as
 * not held.
 */
#include "platform/input/KeyboardState.h"

#include <gtk/gtk.h>

namespace Quorvane::Platform {

bool GdkKeyboardState::ShiftHeld() const {
  GdkDisplay* display = gdk_display_get_default();
  if (!display)
    return false;
  GdkKeymap* keymap = gdk_keymap_get_for_display(display);
  return keymap && (gdk_keymap_get_modifier_state(keymap) & GDK_SHIFT_MASK) != 0;
}

} // namespace Quorvane::Platform
