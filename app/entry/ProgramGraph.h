#pragma once
// The program's object graph: every long-lived object of a run, made in a fixed order once GTK
// has started (the banner lines, the transport's log lines, log shipping, the stream window, the
// session controller and its neighbours, the account side), the shell once the stored session is
// known, and everything taken down again in reverse at shutdown. The application and the
// whole-program tests build it through the same BuildProgramGraph, so what a test drives is what
// a user runs.
//
// Threads: main thread only.

#include "app/entry/CommandLine.h"
#include "app/entry/LabServices.h"
#include "app/windows/RunReport.h"

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

typedef struct _GtkApplication GtkApplication;

namespace Quorvane::Stream {
class LinkMedium;
class SessionMediaSide;
} // namespace Quorvane::Stream

namespace Quorvane::Entry {

inline constexpr const char* kApplicationId = "com.quorvane.stream";
// Fixed when the app is built; the shipped build says "dev".
inline constexpr const char* kAppBuildTag = "dev";
#ifdef QV_LAB_CONNECT
inline constexpr bool kLabBuild = true;
#else
inline constexpr bool kLabBuild = false;
#endif

class ProgramGraph {
public:
  struct Parts;
  ProgramGraph(GtkApplication* app, std::vector<std::string> args, std::optional<LabServices> lab);
  ~ProgramGraph();
  ProgramGraph(const ProgramGraph&) = delete;
  ProgramGraph& operator=(const ProgramGraph&) = delete;

  // The application's "activate": the first brings up the shell once the stored session is
  // known, a later one (a second launch) brings the window back.
  void Activate();
  // The application's "shutdown": everything taken down in order; safe to call twice.
  void Shutdown();
  // The desktop session is ending (query-end, logind's shutdown, SIGTERM).
  void SessionEnding();
  Parts& GetParts() { return *parts_; }

private:
  friend std::unique_ptr<ProgramGraph> BuildProgramGraph(GtkApplication*, std::vector<std::string>,
                                                         std::optional<LabServices>);
  void Startup();
  void InstallQuitPath();
  void MakeManager();
  void WatchConnection();
  void MakeLaunchConnect();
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
  // The session's media side and its link's medium, which the controller is handed whole.
  std::shared_ptr<Stream::SessionMediaSide> MakeSessionMedia();
  std::shared_ptr<Stream::LinkMedium> MakeLinkMedium();
  void MakeMedia();
  void ShutdownServices();

  std::vector<std::string> args_;
  LaunchOptions options_;
  GtkApplication* app_ = nullptr;
  std::unique_ptr<Parts> parts_;
  bool activatedOnce_ = false;
  bool shutDown_ = false;
  unsigned sigtermSource_ = 0;
  unsigned reportSource_ = 0;
  RunOutcome outcome_;
  std::optional<LabServices> lab_;
};

// Makes the graph on `app`, whose "startup" has run (GTK is initialised), from the program's
// arguments and the lab's services of a lab run.
std::unique_ptr<ProgramGraph> BuildProgramGraph(GtkApplication* app, std::vector<std::string> args,
                                                std::optional<LabServices> lab);

// The transport's log sink: "[tag] message" into the app log; a null tag or message is dropped.
void TransportLogSink(const char* tag, const char* message);

} // namespace Quorvane::Entry
