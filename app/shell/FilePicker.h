#pragma once
// The file picker the web UI windows show for a page's file input: files only (never folders),
// several only when the page allows several. A seam, so the page tests answer it with a fake.
//
// Threads: main thread only; `done` runs on the main thread, once.

#include "app/shell/ShellServices.h"

#include <functional>
#include <string>
#include <vector>

typedef struct _GtkWidget GtkWidget;

namespace Quorvane::Shell {

class FilePicker {
public:
  using Done = std::function<void(std::vector<std::string> paths)>;
  virtual ~FilePicker() = default;
  // A modal picker over `parent`; an empty list when the user cancels.
  virtual void Pick(GtkWidget* parent, bool multiple, Done done) = 0;
};

// GTK's native file chooser (the desktop portal's where one runs).
class GtkFilePicker final : public FilePicker {
public:
  void Pick(GtkWidget* parent, bool multiple, Done done) override;
};

// The web UI windows' rule: no files while kiosk lockdown is on or without a window; otherwise
// the picker over that window.
void PickFilesFor(FilePicker& picker, KioskServices* kiosk, GtkWidget* window, bool multiple,
                  FilePicker::Done done);

} // namespace Quorvane::Shell
