#pragma once
// The desktop's own services the shell hands work to: showing a file in the file manager and
// opening a web link in the user's browser.
//
// Threads: main thread (GLib main loop); replies come back on it.

#include "app/shell/ShellServices.h"

#include <functional>
#include <string>

namespace Quorvane::Shell {

// Asks the file manager over D-Bus (org.freedesktop.FileManager1.ShowItems) to show the file
// selected; when no file manager answers, the desktop portal to open the file's folder
// (org.freedesktop.portal.OpenURI.OpenDirectory); when neither does, opens the folder with the
// desktop's default handler for folders.
class DesktopFileRevealer final : public FileRevealer {
public:
  using Done = std::function<void(std::optional<std::string> error)>;
  using OpenFolder = std::function<void(const std::string& folderUri, Done done)>;
  // `openFolder`: the fallback (GIO's default handler for the folder's URI when none is given).
  explicit DesktopFileRevealer(OpenFolder openFolder = nullptr);
  void Reveal(const std::string& path, Done done) override;

private:
  OpenFolder openFolder_;
};

// Opens the URI with the user's default handler for its scheme; failures are logged only.
void OpenWithDefaultHandler(const std::string& uri);
// The same, telling `done` whether the desktop found and started a handler.
void OpenWithDefaultHandler(const std::string& uri, DesktopFileRevealer::Done done);

} // namespace Quorvane::Shell
