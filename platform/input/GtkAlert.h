#pragma once
// A modal warning alert as a GtkMessageDialog, shown without blocking the main loop.
// Threads: the GTK main thread only.

#include <functional>
#include <string>
#include <vector>

namespace Quorvane::Platform {

// `done` gets the index of the button pressed, -1 when the dialog is closed another way. The
// first button is the default.
void ShowWarningAlert(const std::string& message, const std::string& informative,
                      const std::vector<std::string>& buttons, std::function<void(int)> done);

} // namespace Quorvane::Platform
