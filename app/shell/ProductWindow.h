#pragma once
// The product window as the program makes it: the web UI window over the pages installed beside
// the program (the build tree has them in the same place), one of the application's windows so
// the application lives while it does, answered by the one shell.
//
// Threads: main thread only.

#include "app/shell/WebUIWindow.h"

#include <filesystem>
#include <memory>

typedef struct _GtkApplication GtkApplication;

namespace Quorvane::Entry {

// The web pages installed beside the program. Never the source tree's: an installed program would
// show pages (scripts that drive it) from a folder its builder may still change.
std::filesystem::path ClientUiRoot();

// Makes the window, attaches it to the shell (before the shell starts, which shows it) and adds
// it to the application.
std::unique_ptr<Shell::WebUIWindowController>
MakeProductWindow(GtkApplication* application, Shell::WebUIWindowController::Environment env,
                  const std::shared_ptr<Shell::AppShell>& shell);

} // namespace Quorvane::Entry
