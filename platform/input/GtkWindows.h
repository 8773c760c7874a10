#pragma once
// What the input channel asks of the app's GTK windows, by X window id: which one has the
// keyboard, whether one is shown, and the cursor over one.
// Threads: the GTK main thread only.

#include <cstdint>
#include <optional>
#include <string>

namespace Quorvane::Platform {

// The app's toplevel that is active (has the keyboard), none when another application has it.
std::optional<uint64_t> ActiveWindowXid();
// Whether the app's toplevel with this id is mapped and visible.
bool WindowShown(uint64_t xid);
// Sets a CSS-named cursor on the app's toplevel with this id (and so on its children that set
// none of their own).
void SetWindowCursor(uint64_t xid, const std::string& name);

} // namespace Quorvane::Platform
