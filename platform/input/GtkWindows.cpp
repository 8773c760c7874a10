/*
 * Looks the toplevel up afresh on each call, by X window id or by being active, so no widget
 * pointer outlives a call.
 */
#include "platform/input/GtkWindows.h"

#include <gdk/gdkx.h>
#include <gtk/gtk.h>

namespace Quorvane::Platform {

namespace {

// 0 for a widget that has no GdkWindow yet (not realized) or whose window is not an X11 one.
uint64_t XidOf(GtkWidget* w) {
  GdkWindow* g = gtk_widget_get_window(w);
  return g && GDK_IS_X11_WINDOW(g) ? gdk_x11_window_get_xid(g) : 0;
}

// The first toplevel for which `match` holds.
template <class F> GtkWidget* FindToplevel(F match) {
  GList* all = gtk_window_list_toplevels();
  GtkWidget* found = nullptr;
  for (GList* l = all; l && !found; l = l->next)
    if (match(GTK_WIDGET(l->data)))
      found = GTK_WIDGET(l->data);
  // Frees only the list's own nodes: the widgets belong to GTK, so `found` stays usable.
  g_list_free(all);
  return found;
}

} // namespace

std::optional<uint64_t> ActiveWindowXid() {
  GtkWidget* w = FindToplevel([](GtkWidget* w) { return gtk_window_is_active(GTK_WINDOW(w)); });
  if (!w)
    return std::nullopt;
  return XidOf(w);
}

bool WindowShown(uint64_t xid) {
  GtkWidget* w = FindToplevel([xid](GtkWidget* w) { return XidOf(w) == xid; });
  return w && gtk_widget_get_mapped(w) && gtk_widget_get_visible(w);
}

void SetWindowCursor(uint64_t xid, const std::string& name) {
  GtkWidget* w = FindToplevel([xid](GtkWidget* w) { return XidOf(w) == xid; });
  GdkWindow* g = w ? gtk_widget_get_window(w) : nullptr;
  if (!g)
    return;
  // Null for a name the cursor theme lacks; setting null makes the window fall back to its
  // parent's cursor.
  GdkCursor* cursor = gdk_cursor_new_from_name(gdk_window_get_display(g), name.c_str());
  gdk_window_set_cursor(g, cursor);
  // The window keeps its own reference, so ours is dropped here.
  if (cursor)
    g_object_unref(cursor);
}

} // namespace Quorvane::Platform
