#pragma once
// The HUD's ties to GTK: whether the user prefers a dark appearance, and the app's own PNG
// images.
//
// Threads: main thread only.

#include <filesystem>
#include <string>

typedef struct _GdkPixbuf GdkPixbuf;

namespace Quorvane::Hud {

// GTK's "gtk-application-prefer-dark-theme" setting; false without a display.
bool PrefersDarkAppearance();
// "<resources>/<name>.png" as a pixbuf (the caller owns the reference); none when the name is
// not a plain file name, or the file is missing or unreadable.
GdkPixbuf* BundleImage(const std::filesystem::path& resources, const std::string& name);

} // namespace Quorvane::Hud
