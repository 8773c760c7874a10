#pragma once
// The one way the application quits: the last window closed, the Quit action, the page's
// window.close and the command line's delayed quit all ask here. While the kiosk lockdown is on
// a quit is refused (the lockdown logs the "quit" refusal), unless the desktop session itself is
// ending (log out, restart or shut down), which nothing may hold back. An allowed quit writes the
// farewell lines, flushes the log shipping and only then lets the application go.
//
// Threads: main thread only.

#include "app/shell/MethodServices.h"
#include "platform/core/Required.h"

#include <functional>
#include <string_view>

namespace Quorvane::Entry {

class QuitPath final : public Shell::QuitGuard {
public:
  struct Environment {
    // Whether the kiosk lockdown refuses the action (and logs the refusal).
    Platform::RequiredFn<bool(const std::string& action)> refuses;
    Platform::RequiredFn<void(std::string_view)> log;
    // Lines shipped before the process goes (RemoteLog::FlushOnQuit in the app).
    Platform::RequiredFn<void()> flush;
    // Ends the application's main loop.
    Platform::RequiredFn<void()> terminate;
    // Ends a live session as the user's own disconnect and then calls `then` (at once when there
    // is none), so the session's end is logged and shipped as the user's before the farewell.
    Platform::RequiredFn<void(std::function<void()> then)> endSession;
    int processId = 0; // 0 in the tests
  };
  explicit QuitPath(Environment env);

  // Shell::QuitGuard: false when refused.
  bool RequestQuit() override;
  // The desktop session is ending: later quits are never refused.
  void SessionEnding() { sessionEnding_ = true; }
  bool IsSessionEnding() const { return sessionEnding_; }
  // The farewell lines and the flush; once, from the allowed quit or the application's shutdown.
  void Farewell();

private:
  void Leave();

  Environment env_;
  bool sessionEnding_ = false;
  bool quitting_ = false;
  bool farewellWritten_ = false;
};

// The lines that open a run's log, in order.
std::vector<std::string> LaunchBannerLines(const std::string& buildTag, int processId,
                                           const std::string& logFilePath);
inline constexpr const char* kSeparatorLine = "========================================";

} // namespace Quorvane::Entry
