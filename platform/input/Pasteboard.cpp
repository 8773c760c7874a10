/*
 * Plain-text access to the CLIPBOARD selection, with strings copied across the GTK boundary, and
 * the Shift state read from GDK's keymap.
 */
#include "platform/input/Pasteboard.h"

#include <gtk/gtk.h>

namespace Quorvane::Platform {

std::optional<std::string> GtkPasteboard::ReadText() {
  GtkClipboard* clipboard = gtk_clipboard_get(GDK_SELECTION_CLIPBOARD);
  if (!clipboard)
    return std::nullopt;
  // Other main-loop handlers can run before this returns, so callers must expect their state to
  // have changed.
  gchar* text = gtk_clipboard_wait_for_text(clipboard);
  if (!text)
    return std::nullopt;
  std::string out(text);
  g_free(text);
  return out;
}

void GtkPasteboard::WriteText(const std::string& text) {
  GtkClipboard* clipboard = gtk_clipboard_get(GDK_SELECTION_CLIPBOARD);
  if (!clipboard)
    return;
  gtk_clipboard_set_text(clipboard, text.data(), static_cast<gint>(text.size()));
  // Kept after this process exits, where a clipboard manager runs.
  gtk_clipboard_store(clipboard);
}

// The mask singles out Shift, so Ctrl or Caps Lock on at the same time changes nothing.
bool GdkKeyboardState::ShiftHeld() const {
  GdkDisplay* display = gdk_display_get_default();
  if (!display)
    return false;
  GdkKeymap* keymap = gdk_keymap_get_for_display(display);
  return keymap && (gdk_keymap_get_modifier_state(keymap) & GDK_SHIFT_MASK) != 0;
}

} // namespace Quorvane::Platform
