/*
 * Builds the product window and ties it to the shell in both directions before the application
 * learns of it.
 */
#include "app/shell/ProductWindow.h"
#include "app/shell/ClientUIScheme.h"

#include <gtk/gtk.h>

namespace Quorvane::Entry {

std::filesystem::path ClientUiRoot() {
  return Shell::DefaultClientUIRoot();
}

std::unique_ptr<Shell::WebUIWindowController>
MakeProductWindow(GtkApplication* application, Shell::WebUIWindowController::Environment env,
                  const std::shared_ptr<Shell::AppShell>& shell) {
  auto window = std::make_unique<Shell::WebUIWindowController>(std::move(env));
  // The shell gets only a raw pointer here; the window's owner is whoever holds the returned
  // unique_ptr.
  shell->AttachProductUI(window.get());
  window->Attach(shell);
  if (application && window->Window())
    gtk_application_add_window(application, GTK_WINDOW(window->Window()));
  return window;
}

} // namespace Quorvane::Entry
