#include "app/ui/hud/HudGtk.h"

#include <gtk/gtk.h>

namespace Quorvane::Hud {

bool PrefersDarkAppearance() {
  GtkSettings* settings = gtk_settings_get_default();
  if (!settings)
    return false;
  gboolean dark = FALSE;
  g_object_get(settings, "gtk-application-prefer-dark-theme", &dark, nullptr);
  return dark;
}

GdkPixbuf* BundleImage(const std::filesystem::path& resources, const std::string& name) {
  // Image names are the app's own; anything that could leave the folder is refused.
  if (name.empty() || name.find('/') != std::string::npos || name == "." || name == ".." ||
      name.find('\0') != std::string::npos)
    return nullptr;
  const std::filesystem::path file = resources / (name + ".png");
  return gdk_pixbuf_new_from_file(file.c_str(), nullptr);
}

} // namespace Quorvane::Hud
