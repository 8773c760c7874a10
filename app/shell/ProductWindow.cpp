#include "app/shell/ProductWindow.h"

#include <gtk/gtk.h>

namespace Quorvane::Entry {

std::filesystem::path ClientUiRoot() {
  std::error_code ec;
  auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (!ec) {
    auto installed = exe.parent_path().parent_path() / "share" / "quorvane" / "client-ui";
    if (std::filesystem::exists(installed / "index.html", ec))
      return installed;
  }
  return QV_SOURCE_CLIENT_UI;
}

std::unique_ptr<Shell::WebUIWindowController>
MakeProductWindow(GtkApplication* application, Shell::WebUIWindowController::Environment env,
                  const std::shared_ptr<Shell::AppShell>& shell) {
  auto window = std::make_unique<Shell::WebUIWindowController>(std::move(env));
  shell->AttachProductUI(window.get());
  window->Attach(shell);
  if (application && window->Window())
    gtk_application_add_window(application, GTK_WINDOW(window->Window()));
  return window;
}

} // namespace Quorvane::Entry
