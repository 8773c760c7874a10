#pragma once
// The terminal's display arrangement kept across sessions: every display change that completes is
// written to the app's settings (displays by output name, since X ids do not survive a server
// restart), and the kiosk shell applies it again at start. A saved arrangement is applied whole or
// not at all: when a display it names is gone, one it does not name has come, or a saved mode is
// no longer offered, it is skipped with a log line; one the server refuses part-way is undone. An
// arrangement that cannot be written (an output connected but dark, or without a name of its own)
// drops the one kept before.
//
// Threads: main thread.

#include "app/kiosk/DisplayChanges.h"
#include "platform/settings/Settings.h"

namespace Quorvane::Kiosk {

inline constexpr char kDisplayLayoutSettingsKey[] = "kiosk.displayLayout";

// The arrangement of `displays` as saved; null when a display has no name or shares one.
Json SavedDisplayLayoutOf(const std::vector<DisplayInfo>& displays);
void SaveDisplayLayout(DisplaySource& displays, Platform::Settings& settings);

// Applies the saved arrangement when one is kept and it differs from the current one; true when
// it was applied.
bool RestoreDisplayLayout(DisplayConfigurator& displays, const Platform::Settings& settings,
                          const LogFn& log);

} // namespace Quorvane::Kiosk
