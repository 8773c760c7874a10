#pragma once
// The application: one GtkApplication ("com.quorvane.stream", one instance per user session; a
// second launch activates the first, which then restores its window). It owns the long-lived
// objects of a run and starts them in a fixed order when GTK has started: the banner lines, the
// transport's log lines, log shipping, the command-line connect; then the stream window, and
// after it has been shown, the one shell. Every quit goes through one QuitPath.
//
// Threads: main thread only, except the transport's log sink (any thread; it only hands the line
// to the log writer).

#include "app/entry/CommandLine.h"
#include "app/entry/LabServices.h"
#include "app/entry/LaunchConnect.h"
#include "app/entry/QuitPath.h"
#include "app/entry/RunReport.h"

#include <memory>
#include <optional>
#include <string>
#include <vector>

typedef struct _GtkApplication GtkApplication;
typedef struct _GDBusConnection GDBusConnection;

namespace Quorvane::Stream {
struct StreamManagerEnvironment;
}

namespace Quorvane::Entry {

inline constexpr const char* kApplicationId = "com.quorvane.stream";
// Fixed when the app is built; the shipped build says "dev".
inline constexpr const char* kAppBuildTag = "dev";
#ifdef QV_LAB_CONNECT
inline constexpr bool kLabBuild = true;
#else
inline constexpr bool kLabBuild = false;
#endif

class QuorvaneApp {
public:
  explicit QuorvaneApp(std::vector<std::string> args);
  ~QuorvaneApp();
  // Runs the application; the process's exit status.
  int Run();

private:
  struct Parts;
  // The lab's services from "--lab-config" (lab builds); false, with the reason on stderr, when
  // the file cannot be used.
  bool ReadLabConfig();
  void Startup();
  void Activate();
  void Shutdown();
  void CreateShell();
  void ApplyMinimumSizes();
  void Log(std::string_view line);
  void WriteReport();
  void MakeUsb();
  void MakeProgramWindows();
  void MakeMenus();
  void RebuildMenus();
  void MakeNetworkHealth();
  // The support-reply notifier, the update controller, the session's extra
  // hooks and what of them must happen at quit.
  void MakeSupportNotifier();
  void MakeUpdates();
  void MakeAccounts();
  void WireSessionExtras(Stream::StreamManagerEnvironment& env);
  void MakeMedia();
  void ShutdownServices();

  std::vector<std::string> args_;
  LaunchOptions options_;
  GtkApplication* app_ = nullptr;
  std::unique_ptr<Parts> parts_;
  bool activatedOnce_ = false;
  RunOutcome outcome_;
  std::optional<LabServices> lab_;
};

// The transport's log sink: "[tag] message" into the app log; a null tag or message is dropped.
void TransportLogSink(const char* tag, const char* message);

} // namespace Quorvane::Entry
