/*
 * Finds a window's menu strip by a depth-first walk of its widget tree, and measures the height it
 * takes at a given width.
 */
#include "app/windows/WindowMenuBar.h"

#include <gtk/gtk.h>

namespace Quorvane::Entry {

GtkWidget* FindMenuBar(GtkWidget* widget) {
  if (GTK_IS_MENU_BAR(widget))
    return widget;
  if (!GTK_IS_CONTAINER(widget))
    return nullptr;
  struct Search {
    GtkWidget* found = nullptr;
  } search;
  // `forall` also visits internal children, which `foreach` would skip. It cannot be stopped
  // early, so the callback ignores the rest once a bar is found.
  gtk_container_forall(
      GTK_CONTAINER(widget),
      +[](GtkWidget* child, gpointer data) {
        auto* s = static_cast<Search*>(data);
        if (!s->found)
          s->found = FindMenuBar(child);
      },
      &search);
  return search.found;
}

int MenuBarHeight(GtkWidget* window, int width) {
  GtkWidget* bar = FindMenuBar(window);
  if (!bar || !gtk_widget_get_visible(bar))
    return 0;
  // An application window gives its bar the minimum height for the window's width.
  int minimum = 0;
  gtk_widget_get_preferred_height_for_width(bar, width, &minimum, nullptr);
  return minimum;
}

} // namespace Quorvane::Entry
