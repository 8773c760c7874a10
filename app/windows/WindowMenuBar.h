#pragma once
// The menu strip an application window shows above its content. GTK keeps it as an internal
// child, built from the application's menu bar model when the window is realised (and again when
// the strip is switched back on), so it is found by walking the window's internal children.
//
// Threads: the GTK main thread only.

typedef struct _GtkWidget GtkWidget;

namespace Quorvane::Entry {

// The first menu bar inside `widget` (itself included), internal children too; none when absent.
GtkWidget* FindMenuBar(GtkWidget* widget);

// The rows the window's menu bar takes from its content at `width`, as the window allocates it;
// 0 without one (not realised yet, switched off, or the desktop shell shows the menus itself).
int MenuBarHeight(GtkWidget* window, int width);

} // namespace Quorvane::Entry
