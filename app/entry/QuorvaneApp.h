#pragma once
// The application: one GtkApplication ("com.quorvane.stream", one instance per user session; a
// second launch activates the first, which then restores its window). It owns the long-lived
// graph of a run (ProgramGraph), made when GTK has started and taken down at its shutdown.
//
// Threads: main thread only, except the transport's log sink (any thread; it only hands the line
// to the log writer).

#include "app/entry/CommandLine.h"
#include "app/entry/LabServices.h"
#include "app/entry/ProgramGraph.h"

#include <memory>
#include <optional>
#include <string>
#include <vector>

typedef struct _GtkApplication GtkApplication;
typedef struct _GDBusConnection GDBusConnection;

namespace Quorvane::Entry {

class QuorvaneApp {
public:
  explicit QuorvaneApp(std::vector<std::string> args);
  ~QuorvaneApp();
  // Runs the application; the process's exit status.
  int Run();

private:
  // The lab's services from "--lab-config" (lab builds); false, with the reason on stderr, when
  // the file cannot be used.
  bool ReadLabConfig();
  void Startup();
  void Activate();
  void Shutdown();

  std::vector<std::string> args_;
  LaunchOptions options_;
  GtkApplication* app_ = nullptr;
  std::unique_ptr<ProgramGraph> graph_;
  std::optional<LabServices> lab_;
  std::optional<std::string> tlsKeyLogNotice_; // what became of SSLKEYLOGFILE, for the log
};

} // namespace Quorvane::Entry
