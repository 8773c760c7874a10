#pragma once
// The registered GTK application of a test process: GLib keeps the first one registered as the
// process's default application and refuses a second, so every window test of the process shares
// whichever was registered first.

#include <gtk/gtk.h>

namespace Quorvane::Windows::Testing {

inline GtkApplication* ProcessApplication() {
  static GtkApplication* app = [] {
    if (GApplication* first = g_application_get_default())
      return GTK_APPLICATION(first);
    GtkApplication* made = gtk_application_new(nullptr, G_APPLICATION_DEFAULT_FLAGS);
    if (!g_application_register(G_APPLICATION(made), nullptr, nullptr)) {
      g_object_unref(made);
      return static_cast<GtkApplication*>(nullptr);
    }
    return made;
  }();
  return app;
}

} // namespace Quorvane::Windows::Testing
