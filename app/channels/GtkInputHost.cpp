/*
 * Answers window questions through free functions that take the window's id, and turns the stream
 * input's modifier flags into the channel's own bit set. Nothing is cached here, so every answer
 * is asked for anew.
 */
#include "app/channels/GtkInputHost.h"

#include "platform/input/GtkWindows.h"

namespace Quorvane::Channels {

std::optional<WindowId> GtkInputHost::KeyWindow() const {
  return Platform::ActiveWindowXid();
}

bool GtkInputHost::WindowVisible(WindowId window) const {
  return Platform::WindowShown(window);
}

std::string GtkInputHost::WindowIdentifier(WindowId window) const {
  return hooks_.windowIdentifier(window);
}

KeyModifiers GtkInputHost::CurrentModifiers() const {
  auto k = input_.CurrentModifiers();
  KeyModifiers m;
  // Alt becomes option and Super becomes command: Shift with Super held gives shift | command.
  m.rawValue = (k.shift ? KeyModifiers::shift : 0) | (k.control ? KeyModifiers::control : 0) |
               (k.alt ? KeyModifiers::option : 0) | (k.super ? KeyModifiers::command : 0) |
               (k.capsLock ? KeyModifiers::capsLock : 0);
  return m;
}

void GtkInputHost::SetWindowCursor(WindowId window, const std::string& name) {
  Platform::SetWindowCursor(window, name);
}

} // namespace Quorvane::Channels
